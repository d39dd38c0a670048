#!/usr/bin/env python3
"""Power changes on a simulated vCenter and how long each took to reach the agent core as a
real-time relations message of its host.

    power_changes.py RUN_DIR ROUNDS HOST:PORT

RUN_DIR is a run directory of realtime_listeners.sh: vc.pem (the simulator's certificate), hosts-sim.json (each host's name and uuid) and record.jsonl (the
core simulator's record, one message a line with its arrival time); HOST:PORT is the vCenter's
address. Credentials: admin / bench-pass, as that script starts the simulator.

Two kinds of rounds, each ROUNDS times, alternating power off and on:
  one    one machine of one host (a different host each round), waited for alone;
  burst  one machine on every host at once (one thread per host), each host's own delay.
For every change: the time from just before the power call to the core's receipt of the first
"/relations" message of that host after it. Prints p50, p95 and max per kind.
"""
import datetime
import http.client
import json
import re
import ssl
import sys
import threading
import time

RUN, ROUNDS, HOSTPORT = sys.argv[1], int(sys.argv[2]), sys.argv[3]
TLS = ssl.create_default_context(cafile=f"{RUN}/vc.pem")
HOSTS = {h["name"]: h["uuid"] for h in json.load(open(f"{RUN}/hosts-sim.json"))}

ENVELOPE = ('<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope '
            'xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>{}</soapenv:Body></soapenv:Envelope>')


class Session:
    def __init__(self):
        self.conn = http.client.HTTPSConnection(HOSTPORT, context=TLS, timeout=60)
        self.cookie = None
        self.call('<Login xmlns="urn:vim25"><_this type="SessionManager">SessionManager</_this>'
                  '<userName>admin</userName><password>bench-pass</password></Login>')

    def call(self, body):
        headers = {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": "urn:vim25/6.5"}
        if self.cookie:
            headers["Cookie"] = self.cookie
        self.conn.request("POST", "/sdk", ENVELOPE.format(body), headers)
        r = self.conn.getresponse()
        text = r.read().decode()
        c = r.getheader("Set-Cookie")
        if c:
            self.cookie = c.split(";")[0]
        if r.status != 200:
            raise RuntimeError(f"{r.status}: {text[:300]}")
        return text

    def logout(self):
        self.call('<Logout xmlns="urn:vim25"><_this type="SessionManager">SessionManager</_this></Logout>')

    def machines(self):
        """(reference, name) of every machine."""
        view = re.search(r"<returnval[^>]*>([^<]+)</returnval>", self.call(
            '<CreateContainerView xmlns="urn:vim25"><_this type="ViewManager">ViewManager</_this>'
            '<container type="Folder">group-d1</container><type>VirtualMachine</type><recursive>true</recursive>'
            '</CreateContainerView>')).group(1)
        text = self.call(
            '<RetrievePropertiesEx xmlns="urn:vim25"><_this type="PropertyCollector">propertyCollector</_this>'
            '<specSet><propSet><type>VirtualMachine</type><pathSet>name</pathSet></propSet>'
            f'<objectSet><obj type="ContainerView">{view}</obj><skip>true</skip>'
            '<selectSet xsi:type="TraversalSpec"><type>ContainerView</type><path>view</path><skip>false</skip>'
            '</selectSet></objectSet></specSet><options></options></RetrievePropertiesEx>')
        self.call(f'<DestroyView xmlns="urn:vim25"><_this type="ContainerView">{view}</_this></DestroyView>')
        return re.findall(r'<obj type="VirtualMachine">([^<]+)</obj>.*?<val[^>]*>([^<]+)</val>', text, re.S)

    def power(self, vm, on):
        method = "PowerOnVM_Task" if on else "PowerOffVM_Task"
        self.call(f'<{method} xmlns="urn:vim25"><_this type="VirtualMachine">{vm}</_this></{method}>')


def parse_time(t):
    """Seconds since the epoch of an RFC 3339 UTC time with up to nine fractional digits."""
    base = datetime.datetime.strptime(t[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    frac = t[19:].rstrip("Z")
    return base.timestamp() + (float("0" + frac) if frac.startswith(".") else 0.0)


def relations_after(uuid, t0):
    """Arrival time of the first relations message of `uuid` received after t0, or None."""
    try:
        lines = open(f"{RUN}/record.jsonl").read().splitlines()
    except OSError:
        return None
    for line in lines:
        try:
            m = json.loads(line)
        except ValueError:
            continue
        h = m.get("headers", {})
        if m.get("path") != "/vmware/data" or h.get("Zelbarine-Plugin-Broker-Path", [""])[0] != "/relations":
            continue
        if h.get("Zelbarine-Esxi-Host-Id", [""])[0] != uuid:
            continue
        at = parse_time(m["time"])
        if at > t0:
            return at
    return None


def wait_for(uuids_t0, limit=120):
    out = {}
    end = time.time() + limit
    while len(out) < len(uuids_t0) and time.time() < end:
        for uuid, t0 in uuids_t0.items():
            if uuid not in out:
                at = relations_after(uuid, t0)
                if at is not None:
                    out[uuid] = at - t0
        time.sleep(0.1)
    return out


def stats(name, delays, expected):
    d = sorted(delays)
    if not d:
        print(f"{name}: no relations message arrived ({expected} changes)")
        return
    print(f"{name}: {len(d)} of {expected} changes answered; delay to the relations message "
          f"p50 {d[len(d) // 2]:.3f} s, p95 {d[min(len(d) - 1, len(d) * 95 // 100)]:.3f} s, max {d[-1]:.3f} s")


s = Session()
vms = s.machines()
by_host = {}
for ref, name in vms:
    host = name.rsplit("_", 1)[0]  # DC0_H3_VM0 -> DC0_H3
    if host in HOSTS:
        by_host.setdefault(host, ref)
names = sorted(by_host)
on = {h: True for h in names}

one = []
for r in range(ROUNDS):
    h = names[r % len(names)]
    on[h] = not on[h]
    t0 = time.time()
    s.power(by_host[h], on[h])
    got = wait_for({HOSTS[h]: t0})
    one += got.values()
    time.sleep(1.5)  # the guest message follows the relations
stats("one change at a time", one, ROUNDS)

burst = []
for r in range(ROUNDS):
    t0s = {}
    def change(h):
        sess = Session()
        on[h] = not on[h]
        t0s[HOSTS[h]] = time.time()
        sess.power(by_host[h], on[h])
        sess.logout()
    threads = [threading.Thread(target=change, args=(h,)) for h in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    got = wait_for(t0s)
    burst += got.values()
    time.sleep(3)
stats(f"a change on each of {len(names)} hosts at once", burst, ROUNDS * len(names))
s.logout()
