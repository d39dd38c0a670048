/*
 * Runs the configured broadcasters once against each host of a list and reports, step by step,
 * what works and what would be sent. Run loads the configuration, gets the hosts from a file or
 * from the agent core, and lets a few workers check them in parallel. HostCheck reads the version,
 * logs in, finds the host system and then runs the production broadcaster table over a capturing
 * client and an in-memory checksum store. The captured messages pass through Sink into the
 * HostReport, which Run prints in list order, with the messages as JSON lines if asked.
 */
#include "check/check.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "broadcast/common_broadcaster.h"
#include "broadcast/scheduler.h"
#include "broadcast/table.h"
#include "checksum/checksum.h"
#include "clock/clock.h"
#include "common/json/files.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/protocol/headers.h"
#include "common/runtime/context.h"
#include "common/runtime/format.h"
#include "common/runtime/tasks.h"
#include "common/runtime/thread_annotations.h"
#include "common/runtime/txid.h"
#include "config/checksum_file.h"
#include "config/config.h"
#include "hosts/metrics.h"
#include "hosts/service.h"
#include "util/agent/client.h"
#include "vmware/client.h"
#include "vmware/hostmatch.h"
#include "vmware/metrics.h"
#include "vsphere/client.h"
#include "vsphere/http.h"
#include "webfunction/webfunction.h"

namespace vmwp::check {

namespace {

using Lines = std::vector<std::string>;

// --- what would be sent ----------------------------------------------------------------------

// One message as it would go to the agent core.
struct Record {
  std::string broadcaster;
  std::string groupType;  // empty when the sender gave none
  std::string path;
  agent::ExtraHeaders headers;
  std::string body;  // compact JSON
};

// Collects the messages of one host's broadcasters, each marked with the broadcaster running.
class Sink {
 public:
  // Has to come before each broadcaster's run: messages are stamped with the name set here when
  // they arrive, and whatever an earlier run left behind is dropped.
  void Begin(std::string broadcaster) {
    MutexLock lk(mu_);
    broadcaster_ = std::move(broadcaster);
    taken_.clear();
  }
  // Stays in force for every following message until it is set again, which is why GroupMarker
  // clears it after its call.
  void SetGroup(std::string_view group) {
    MutexLock lk(mu_);
    group_ = std::string(group);
  }
  void Add(std::string_view path, const agent::ExtraHeaders& headers, std::string body) {
    MutexLock lk(mu_);
    taken_.push_back(Record{broadcaster_, group_, std::string(path), headers, std::move(body)});
  }
  // Hands the messages over and keeps none, so a second call without new messages returns nothing.
  std::vector<Record> Take() {
    MutexLock lk(mu_);
    return std::move(taken_);
  }

 private:
  Mutex mu_;
  std::string broadcaster_ GUARDED_BY(mu_);
  std::string group_ GUARDED_BY(mu_);
  std::vector<Record> taken_ GUARDED_BY(mu_);
};

// The agent client of a check: takes every message and answers 200, so the broadcasters run
// exactly as they do when the core accepts; nothing reaches a pipe.
class CaptureClient final : public agent::Client {
 public:
  explicit CaptureClient(Sink& sink) : sink_(sink) {}

  Result<protocol::Response> SendJSON(std::string_view tx, std::string_view path,
                                      const agent::JSONValue& value) override {
    // All JSON sends end in SendJSONWithExtraHeader, so there is one place that records a message.
    return SendJSONWithExtraHeader(tx, path, value, {});
  }
  Result<protocol::Response> SendJSONWithExtraHeader(std::string_view tx, std::string_view path,
                                                     const agent::JSONValue& value,
                                                     const agent::ExtraHeaders& extra) override {
    // A value that cannot be turned into JSON is returned as an error and leaves no record, so the
    // broadcaster sees a failed send.
    auto body = value.Marshal();
    if (!body) return body.error();
    sink_.Add(path, extra, std::move(*body));
    protocol::Response r;
    r.Status = 200;
    r.TransactionID = std::string(tx);
    return r;
  }
  Result<protocol::Response> SendHeartBeatToAgentCore(std::string_view tx, std::string_view path,
                                                      const agent::JSONValue& value,
                                                      const agent::ExtraHeaders& extra) override {
    return SendJSONWithExtraHeader(tx, path, value, extra);
  }
  // Raw sends are refused rather than recorded, so a broadcaster that used one would get an error
  // and not a false success.
  Result<protocol::Response> Send(std::string_view, std::string_view, std::string_view) override {
    return Error::New("a check sends nothing to the agent core");
  }
  Result<protocol::Response> SendRequest(std::string_view, std::string_view, protocol::Request) override {
    return Error::New("a check sends nothing to the agent core");
  }
  void DataPersist(bool) override {}
  void SetUserAgent(std::string) override {}

 private:
  Sink& sink_;
};

// The common broadcaster of a check: the production one (change detection on the check's own
// store), with each message marked with its group type on the way.
class GroupMarker final : public broadcast::BroadcasterSer {
 public:
  GroupMarker(std::unique_ptr<broadcast::BroadcasterSer> inner, Sink& sink) : inner_(std::move(inner)), sink_(sink) {}
  broadcast::Delivery BroadcastToAgentCore(std::string_view groupType, std::string_view path,
                                           const agent::ExtraHeaders& headers, const agent::JSONValue& data,
                                           bool validate) override {
    // The group has to be set before the inner call, because the message reaches Sink::Add during
    // it. Clearing it afterwards keeps the mark off messages that reach the client without passing
    // through here.
    sink_.SetGroup(groupType);
    broadcast::Delivery d = inner_->BroadcastToAgentCore(groupType, path, headers, data, validate);
    sink_.SetGroup({});
    return d;
  }

 private:
  std::unique_ptr<broadcast::BroadcasterSer> inner_;
  Sink& sink_;
};

// The checksum table of a check: in memory, empty at the start, gone at the end.
class MemoryChecksums final : public config::CfgDal {
 public:
  Result<model::ESxiHostDetailChecksumConfig> GetCheckSumConfig() override {
    MutexLock lk(mu_);
    return table_;
  }
  Error SetChecksumConfig(const model::ESxiHostDetailChecksumConfig& table) override {
    MutexLock lk(mu_);
    table_ = table;
    return {};
  }
  // The callback gets a pointer to the live table instead of a copy. The lock protects it only
  // during the call, so the callback must not keep the pointer.
  void LookAtChecksumConfig(const Looker& look) override {
    MutexLock lk(mu_);
    look(Result<const model::ESxiHostDetailChecksumConfig*>(&table_));
  }
  // The change is made in place under one lock, so no other caller can slip in between reading and
  // writing. The empty Error tells the callback that the table was read without a failure.
  Error UpdateChecksumConfig(const Modifier& modify) override {
    MutexLock lk(mu_);
    modify(table_, Error());
    return {};
  }

 private:
  Mutex mu_;
  model::ESxiHostDetailChecksumConfig table_ GUARDED_BY(mu_);
};

// The warnings and errors one host's components log, so a broadcaster that sends nothing can
// say why.
class LogCapture final : public logger::Writer {
 public:
  struct Entry {
    bool error = false;
    std::string message;
  };
  void Write(std::string_view line) override {
    // Parsing without exceptions gives a discarded value for a line that is no JSON; such lines,
    // and those without an Event, are ignored.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("Event")) return;
    const std::string type = j["Event"].value("Type", "");
    if (type != "WARN" && type != "ERROR" && type != "FATAL") return;
    MutexLock lk(mu_);
    entries_.push_back(Entry{type != "WARN", j["Event"].value("Message", "")});
  }
  // A position in a list that is only ever appended to, so it stays valid while later entries
  // arrive. Take it before a run and give it to ReasonSince after it.
  size_t Mark() {
    MutexLock lk(mu_);
    return entries_.size();
  }
  // The first error logged since `mark`, else the first warning; empty when there was none.
  std::string ReasonSince(size_t mark) {
    // An error wins over a warning logged before it: WARN a, WARN b, ERROR c gives c, while WARN
    // a, WARN b gives a.
    MutexLock lk(mu_);
    const Entry* warn = nullptr;
    for (size_t i = mark; i < entries_.size(); ++i) {
      if (entries_[i].error) return entries_[i].message;
      if (warn == nullptr) warn = &entries_[i];
    }
    return warn != nullptr ? warn->message : std::string();
  }

 private:
  Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

// The hosts service of a check: the one host, with a client of its own (host information and
// vCenter information read through it).
class OneHostManager final : public hosts::Manager {
 public:
  OneHostManager(model::HostInformation info, std::shared_ptr<vmware::Client> client)
      : info_(std::move(info)), client_(std::move(client)) {}
  Chan<resourceModel::vmware::HostStatus> Disconnected() override { return {}; }
  // Without a client the map is empty, so a failed login looks like a service with no connected
  // host.
  hosts::HostDataMap GetAllHosts() override {
    hosts::HostDataMap m;
    if (client_) m[info_.UUID] = hosts::HostData{info_, client_};
    return m;
  }
  Result<std::vector<resourceModel::vmware::Server>> GetHostsInformation(const std::string&) override {
    std::vector<resourceModel::vmware::Server> out;
    // A missing client gives an empty list and no error; the reason for the failed login is kept
    // by HostCheck::Broadcasters and shown there.
    if (!client_) return out;
    auto s = client_->BuildHostGuestMapping();
    if (!s) return s.error();
    out.push_back(std::move(*s));
    return out;
  }
  Chan<std::vector<model::Host>> Hosts(const std::string&) override { return {}; }
  // Gives up the manager's share of the client; from then on both reads above answer with nothing.
  void Shutdown(const std::string&) override { client_.reset(); }

 private:
  model::HostInformation info_;
  std::shared_ptr<vmware::Client> client_;
};

// --- texts -----------------------------------------------------------------------------------

std::string Env(const char* name) {
  // A variable that is not set and one set to an empty text give the same result, so callers need
  // to test only for empty.
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// What server certificates are checked against.
std::string TrustText(bool insecure) {
  if (insecure) return "verification off (allowUnverifiedHostCertificates)";
  std::string s = "the system roots";
  if (std::string f = Env("SSL_CERT_FILE"); !f.empty()) s += " + SSL_CERT_FILE " + f;
  if (std::string d = Env("SSL_CERT_DIR"); !d.empty()) s += " + SSL_CERT_DIR " + d;
  return s;
}

// A refused certificate in plain words; empty when `err` is no certificate failure.
std::string CertificateProblem(const Error& err) {
  // Callers use an empty answer as the sign that the failure has another cause, so each
  // certificate fault handled here must have a text that is not empty.
  const std::string& f = err.Fault();
  if (f == vsphere::kCertUnknownIssuer) return "issued by an authority that is not among the trusted roots";
  if (f == vsphere::kCertSelfSigned) return "self-signed and not among the trusted roots";
  if (f == vsphere::kCertExpired) return "expired";
  if (f == vsphere::kCertNotYetValid) return "not valid yet (compare the clocks of this machine and the server)";
  if (f == vsphere::kCertNameMismatch) return "issued for other names than the address used";
  if (f == vsphere::kCertRefused) return "refused by verification";
  return {};
}

// The line of a failed connection to `server`.
std::string ConnectionFailure(const std::string& server, const Error& err, bool insecure) {
  // The second text line brings its own 16 spaces, because the printer indents only the start of
  // an entry: two for that indent plus the 14 characters of "certificate:  ".
  if (std::string why = CertificateProblem(err); !why.empty()) {
    return Sprintf("certificate:  NOT TRUSTED at %s: %s (checked against %s)\n                %s", server, why,
                   TrustText(insecure), err.Text());
  }
  return Sprintf("connection:   FAILED to %s: %s", server, err.Text());
}

// "12 services (3 running), 4 guests": the lists of objects the messages hold, counted by name in
// the order met, and of each how many entries say they run or are powered on.
std::string Summary(const std::vector<Record>& records) {
  struct Tally {
    size_t n = 0, running = 0, poweredOn = 0;
  };
  std::map<std::string, Tally> counts;
  std::vector<std::string> order;
  // Walks a message recursively. `key` is the name of the nearest enclosing object member, so an
  // array directly inside another array is counted under the outer one's name.
  std::function<void(const nlohmann::json&, const std::string&, int)> walk = [&](const nlohmann::json& j,
                                                                                   const std::string& key, int depth) {
    // Bounds the recursion on deeply nested bodies. Arrays and objects each take a level: in
    // {"guests":[{"disks":[{}]}]} the guests list is at depth 1 and the disks list at depth 3.
    if (depth > 8) return;
    if (j.is_array()) {
      // Only lists whose first element is an object count as objects; lists of plain texts or
      // numbers, and empty ones, do not show up in the summary.
      if (!key.empty() && !j.empty() && j.front().is_object()) {
        // The map sorts by name, so the order of first sight is kept apart in `order`. Lists of
        // the same name add up, also across messages: 3 and 2 services give 5.
        if (counts.emplace(key, Tally{}).second) order.push_back(key);
        Tally& t = counts[key];
        for (const auto& e : j) {
          if (!e.is_object()) continue;
          ++t.n;
          for (const char* k : {"state", "status", "powerState"}) {
            auto it = e.find(k);
            if (it == e.end() || !it->is_string()) continue;
            if (it->get<std::string>() == "running") ++t.running;
            if (it->get<std::string>() == "poweredOn") ++t.poweredOn;
          }
        }
      }
      // The elements are walked as well, so lists nested inside a counted list get a count of
      // their own.
      for (const auto& e : j) walk(e, key, depth + 1);
    } else if (j.is_object()) {
      for (const auto& [k, v] : j.items()) walk(v, k, depth + 1);
    }
  };
  for (const Record& r : records) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_discarded()) walk(j, "", 0);
  }
  std::string out;
  // At most four names are shown, the first ones met, to keep the summary to one readable line.
  for (size_t i = 0; i < order.size() && i < 4; ++i) {
    const Tally& t = counts[order[i]];
    std::string name = order[i];
    // "1 hosts" reads "1 host", "1 virtualSwitches" "1 virtualSwitch".
    if (t.n == 1 && name.size() > 1 && name.back() == 's') {
      // Dropping the s is enough for "services", which becomes "service". After the endings tested
      // below the e goes too: "addresses" becomes "addresse" and then "address".
      name.pop_back();
      if (name.size() > 3 && name.back() == 'e' &&
          (name.ends_with("che") || name.ends_with("she") || name.ends_with("sse") || name.ends_with("xe"))) {
        name.pop_back();
      }
    }
    out += (out.empty() ? "" : ", ") + std::to_string(t.n) + " " + name;
    if (t.running > 0) out += " (" + std::to_string(t.running) + " running)";
    if (t.poweredOn > 0) out += " (" + std::to_string(t.poweredOn) + " powered on)";
  }
  // Reached when no message held a list of objects; the number of messages is given instead.
  if (out.empty()) out = std::to_string(records.size()) + (records.size() == 1 ? " message" : " messages");
  return out;
}

// A reason on one line, cut to a sane length.
std::string OneLine(std::string s) {
  // Each break or tab becomes one space, so the length stays the same. A text of 400 bytes is left
  // whole; one of 401 is cut to 400 and gets three dots.
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (s.size() > 400) s = s.substr(0, 400) + "...";
  return s;
}

// --- one host ---------------------------------------------------------------------------------

struct HostReport {
  Lines lines;
  std::vector<Record> records;
  bool complete = false;
};

// Checks one host and writes its report. It keeps references to the host and the options, so both
// must outlive it, and Run moves the report out, so an object serves for one run.
class HostCheck {
 public:
  HostCheck(const model::Host& host, size_t index, size_t count, std::shared_ptr<const config::Config> cfg,
            const Options& opts)
      : host_(host), index_(index), count_(count), cfg_(std::move(cfg)), opts_(opts) {}

  HostReport Run(const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    // `done` hangs on no parent, so only finish() ends it; a cancelled parent reaches the work
    // through `ctx` instead.
    auto [done, finish] = WithCancel(Context::Background());
    std::atomic<bool> late{false};
    {
      // Ends the host's work once its time is up; the vSphere calls in flight end with it, the
      // sessions are still logged out.
      TaskGroup timer;
      // WaitFor is false when the limit passed before finish() was called. Only then is the host
      // marked late and its context cancelled.
      timer.Spawn([&late, done = done, cancel = cancel, limit = opts_.hostLimit] {
        if (!done.WaitFor(limit)) {
          late = true;
          cancel();
        }
      });
      // A fault becomes a line of this host's report, so finish() below is still reached and the
      // other hosts' checks go on.
      try {
        Steps(ctx);
      } catch (const std::exception& ex) {
        Fail(Sprintf("stopped:      unexpected fault: %s", ex.what()));
      } catch (...) {
        Fail("stopped:      unexpected fault");
      }
      // Must come before the block closes: the task group waits for the timer task there, and
      // without this call it would wait out the whole limit, even for a host that was done in a
      // second.
      finish();
    }
    // Read after the block, when the timer task has ended, so the value can no longer change. A
    // late host counts as failed even if none of its steps reported an error.
    if (late) Fail(Sprintf("stopped:      the check of this host took longer than %v and was ended", opts_.hostLimit));
    report_.complete = !failed_;
    report_.lines.push_back(failed_ ? "result:       errors" : "result:       complete");
    return std::move(report_);
  }

 private:
  void Line(std::string s) { report_.lines.push_back(std::move(s)); }
  // Records the failure but does not end the check. Steps returns by itself after calling it,
  // while Broadcasters carries on with the next name.
  void Fail(std::string s) {
    failed_ = true;
    Line(std::move(s));
  }

  // Goes from the outside in: credentials present, version, login, host system, broadcasters. Each
  // step needs the one before it, so the first failure ends the check with its own line.
  void Steps(const Context& ctx) {
    const bool insecure = cfg_->AllowUnverifiedHostCertificates;
    // The login goes to the vCenter server if the record names one, otherwise to the host. The
    // version is read at the host's own address in both cases, so the two steps may talk to
    // different machines.
    const std::string server = host_.VCenterIP.empty() ? host_.Address : host_.VCenterIP;
    Line(Sprintf("host %d of %d: %s%s", index_ + 1, count_, host_.Address,
                 host_.KeyName.empty() ? std::string() : Sprintf(" (%s)", host_.KeyName)));
    Line(Sprintf("uuid:         %s", host_.UUID.empty() ? "(none)" : host_.UUID));
    if (host_.VCenterIP.empty()) {
      Line(Sprintf("address:      %s, reached directly", host_.Address));
    } else {
      Line(Sprintf("address:      %s, reached through the vCenter server %s (version read at %s)", host_.Address,
                   host_.VCenterIP, host_.Address));
    }
    // Tested before any connection is made, so an incomplete record costs no network call.
    if (host_.Username.empty() || host_.Password.empty()) {
      Fail("login:        NOT TRIED: the record has no user name or no password");
      return;
    }

    // The host's own components log to a logger of their own, so a failure can be shown here.
    logger::Config lc;
    // The list index and a fresh id give hosts that are checked at the same time loggers of
    // different names.
    lc.Name = Sprintf("check-%d-%s", index_, NewId());
    lc.Level = logger::LogLevel::Warn;  // only warnings and errors say why nothing was sent
    lc.Dest = logger::Destination::Discard;
    // LogCapture parses each line as JSON and drops what does not parse, so with another format no
    // reason would ever be found.
    lc.LogFormat = "JSON";
    auto made = logger::Create(lc);
    if (!made) {
      Fail(Sprintf("stopped:      %v", made.error()));
      return;
    }
    logger::Log& log = **made;
    auto capture = std::make_shared<LogCapture>();
    log.SetWriter(capture);
    std::shared_ptr<vmware::Metrics> vm = vmware::NewMetrics(log);

    // The server at the record's address, read as every collection reads it before it logs in:
    // the certificate is checked here first.
    const std::string trust = insecure ? TrustText(true) : "verified against " + TrustText(false);
    auto apiVersion = vm->APIVersionUnder(ctx, host_);
    if (!apiVersion) {
      // Names the host's address and not `server`, since this call went to the host itself.
      Fail(ConnectionFailure(host_.Address, apiVersion.error(), insecure));
      return;
    }
    // The version check itself, as every collection makes it.
    auto version = hosts::validateVersion(ctx, *vm, host_);
    // The exact error text tells a version that was read and refused from a check that could not
    // be made; the second case is handled below without claiming a refusal.
    if (!version && version.error().Text() == "error_wrong_esxi_version") {
      Line(Sprintf("certificate:  %s", trust));
      Fail(Sprintf("version:      API %s at %s: REFUSED by the version check (5.x to 9.x supported)", *apiVersion,
                   host_.Address));
      return;
    }
    if (!version) {
      Fail(Sprintf("version:      FAILED at %s: %s", host_.Address, OneLine(version.error().Text())));
      return;
    }
    // Held back until the login has answered. If the login meets a refused certificate, its
    // failure line must stand alone, without the line that calls the certificate verified.
    const std::string versionLine =
        Sprintf("version:      API %s at %s, accepted by the version check (5.x to 9.x)", *apiVersion, host_.Address);

    // The login, as every collection makes it.
    auto conn = vm->NewClient(ctx, host_);
    if (!conn) {
      const Error& err = conn.error();
      // Still possible after the version was read: behind a vCenter server the login meets another
      // machine with a certificate of its own.
      if (!CertificateProblem(err).empty()) {
        Fail(ConnectionFailure(server, err, insecure));
        return;
      }
      Line(Sprintf("certificate:  %s", trust));
      Line(versionLine);
      if (vsphere::IsInvalidLogin(err)) {
        Fail(Sprintf("login:        REFUSED by %s: the user name or password is not accepted", server));
      } else {
        Fail(Sprintf("login:        FAILED at %s: %s", server, OneLine(err.Text())));
      }
      return;
    }
    const vsphere::AboutInfo& about = (*conn)->Content().About;
    Line(Sprintf("certificate:  %s", trust));
    Line(versionLine);
    Line(Sprintf("server:       %s: %s, API %s %s", server, about.FullName.empty() ? about.Name : about.FullName,
                 about.ApiType, about.ApiVersion));
    Line("login:        accepted");

    auto systems = vm->HostSystems(ctx, **conn, host_, {"name", "summary.config.name", "config.network"});
    if (!systems) {
      Fail(Sprintf("host systems: FAILED to read them from %s: %s", server, OneLine(systems.error().Text())));
      return;
    }
    Line(Sprintf("host systems: %d offered: %s", systems->size(), vmware::DescribeHostSystems(*systems)));
    // A server may offer many host systems, and the record has to be tied to one of them. Without
    // a match the check ends here, because the broadcasters would have no host to report on.
    const vmware::HostMatch m = vmware::MatchHostSystem(*systems, host_.Address);
    if (!m) {
      Fail(Sprintf("matched:      NONE: %s matches no host system of %s by address or name, so it gets no record",
                   host_.Address, server));
      return;
    }
    // Falls back to the configured name in the summary when the object's own name is empty.
    std::string name = m.System->String("name");
    if (name.empty()) name = m.System->String("summary.config.name");
    Line(Sprintf("matched:      %s (%s) by %s", name, m.System->Obj().Value, vmware::MatchKindText(m.How)));
    // The broadcasters work from `vm` and not from this client, so its session can end first.
    // `about` refers into the client and must not be used from here on.
    conn->reset();  // logs out

    Broadcasters(ctx, log, *capture, vm);
  }

  // Runs each enabled broadcaster once, one after another, and gives each name one line. A failure
  // marks the host but does not keep the remaining broadcasters from running.
  void Broadcasters(const Context& ctx, logger::Log& log, LogCapture& capture, std::shared_ptr<vmware::Metrics> vm) {
    std::vector<std::string> enabled;
    // Follows the order of kBroadcasterNames, so the report's order does not depend on the
    // configuration. Names in the configuration that are not in this list are ignored.
    for (std::string_view name : broadcast::kBroadcasterNames) {
      if (cfg_->BroadcastInterval.count(std::string(name)) > 0) enabled.emplace_back(name);
    }
    if (enabled.empty()) {
      // A plain line and no failure: a host that passed all earlier steps still ends as complete.
      Line("broadcasters: none has an interval in the configuration");
      return;
    }

    // The list holds this one host, so the facades collect nothing else. It and the objects below
    // are handed on by address and must be declared before the table, which is then destroyed
    // first.
    model::ManagedHostList hosts;
    hosts.Replace({host_});
    MemoryChecksums store;
    Sink sink;
    CaptureClient client(sink);
    // A message passes from GroupMarker to the production broadcaster and from there through the
    // client into the sink. The checksum store starts empty, so there is no earlier state to
    // compare with.
    auto common = std::make_shared<GroupMarker>(
        std::make_unique<broadcast::BroadCast>(checksum::GetHandler(store, cfg_, log), client, clock::NewClock(), log),
        sink);

    // Host information and vCenter information read through a client of their own, as the
    // hosts service's client of the host.
    auto factory = std::make_unique<vmware::Newclient>(log);
    std::shared_ptr<vmware::Client> own;
    Error ownErr;
    const bool needsOwn = std::find(enabled.begin(), enabled.end(), "hostsInfo") != enabled.end() ||
                          std::find(enabled.begin(), enabled.end(), "vcenterInfo") != enabled.end();
    // Saves a login when neither of the two broadcasters that read through this client is enabled.
    if (needsOwn) {
      auto made = factory->NewClient(ctx, host_, vmware::ResetClientChan::Make(1));
      if (made) {
        own = std::move(*made);
      } else {
        // Kept and not reported at once, because the other broadcasters can still work; it becomes
        // the reason given for the two that need this client.
        ownErr = made.error();
      }
    }
    OneHostManager hm(model::HostInformation::From(host_), own);

    broadcast::TableSources sources;
    sources.log = &log;
    sources.checksumFile = &store;
    sources.vm = vm;
    sources.hosts = &hosts;
    // There is no later run to bring a slow server's records: wait for it, within the host's time.
    sources.waitForEveryServer = true;
    broadcast::TableDeps td;
    td.cfg = cfg_;
    td.client = &client;
    td.common = common;
    td.hm = &hm;
    // Ties the table's vSphere calls to the host's time limit as well as to the caller's stop.
    td.stop = ctx;
    broadcast::BroadcasterTable table = broadcast::NewTableBuilder(std::move(sources))(td);

    const std::string tx = NewId();
    for (const std::string& name : enabled) {
      // Padded to 30 characters so the results line up; the longest name,
      // genericperformancecounterinfo, has 29.
      const std::string label = Sprintf("%-30s", name);
      auto it = table.find(name);
      // Uses Line and not Fail, as does the case below: a broadcaster that cannot apply here does
      // not make the host's result an error.
      if (it == table.end() || !it->second) {
        Line(Sprintf("%s not in this build (the plugin does not run it either)", label));
        continue;
      }
      if (name == "vcenterInfo" && host_.VCenterIP.empty()) {
        Line(Sprintf("%s not applicable (the host is reached directly)", label));
        continue;
      }
      // The loop goes on instead of ending, so every name after the cancellation still gets a
      // line.
      if (ctx.Cancelled()) {
        Fail(Sprintf("%s error   not run: the host's time is up", label));
        continue;
      }
      sink.Begin(name);
      // The mark is taken right before the run, so a reason found later cannot come from an
      // earlier broadcaster's log entries.
      const size_t mark = capture.Mark();
      Error err = it->second->Broadcast(tx, ctx, client);
      std::vector<Record> got = sink.Take();
      // Success needs both no error and at least one message. Messages sent before an error are
      // left out of the report: two messages followed by an error count as an error with no
      // records.
      if (!err && !got.empty()) {
        size_t bytes = 0;
        for (const Record& r : got) bytes += r.body.size();
        Line(Sprintf("%s ok      %d bytes, %s", label, bytes, Summary(got)));
        for (Record& r : got) report_.records.push_back(std::move(r));
        continue;
      }
      std::string why;
      // The reasons are tried from the most to the least direct: the returned error, then the
      // failed login of the separate client, then what was logged during the run.
      if (err) {
        why = err.Text();
      } else if ((name == "hostsInfo" || name == "vcenterInfo") && ownErr) {
        why = ownErr.Text();
      } else {
        why = capture.ReasonSince(mark);
      }
      if (why.empty()) why = "no message produced";
      Fail(Sprintf("%s error   %s", label, OneLine(why)));
    }
    hm.Shutdown(tx);  // logs the host's own client out
  }

  static std::string NewId() { return GetTransactionID(); }

  const model::Host& host_;
  size_t index_;
  size_t count_;
  std::shared_ptr<const config::Config> cfg_;
  const Options& opts_;
  HostReport report_;
  // Set by Fail and never cleared, so one failure decides the result whatever succeeds later.
  bool failed_ = false;
};

// --- the host list ---------------------------------------------------------------------------

Result<std::vector<model::Host>> FromJSON(const nlohmann::json& value, std::FILE* err) {
  // Entries that cannot be read and repeated UUIDs are reported on `err` and passed over; only a
  // list that fails as a whole is returned as an error.
  std::vector<Error> skipped;
  auto hosts = agent::UnmarshalHostsData(value, &skipped);
  for (const Error& e : skipped) std::fprintf(err, "Check: %s; the entry is skipped\n", e.Text().c_str());
  if (!hosts) return hosts.error();
  std::vector<size_t> repeated;
  std::vector<model::Host> first = model::FirstRecordPerUUID(*hosts, &repeated);
  // The indices are positions in the list before repeats were removed, counted from 0, so the
  // third entry is shown as 2. The address therefore has to come from `hosts` and not from
  // `first`.
  for (size_t i : repeated) {
    std::fprintf(err, "Check: host list entry %zu (address %s) repeats the UUID of an earlier entry; only the first is checked\n",
                 i, (*hosts)[i].Address.c_str());
  }
  return first;
}

// Each of the three steps, reading, parsing and converting, adds the path to its error, so the
// message names the file whichever one fails.
Result<std::vector<model::Host>> HostsFromFile(const std::string& path, std::FILE* err) {
  auto text = json::ReadWholeFile(path);
  if (!text) return Wrap(text.error(), Sprintf("hosts file %s", path));
  auto value = json::Parse(*text);
  if (!value) return Wrap(value.error(), Sprintf("hosts file %s", path));
  auto hosts = FromJSON(*value, err);
  if (!hosts) return Wrap(hosts.error(), Sprintf("hosts file %s", path));
  return hosts;
}

// Takes two exchanges: the agent core gives the host details encrypted, and the web function
// service then decrypts them. Each error names the pipe it belongs to, which shows the exchange
// that failed.
Result<std::vector<model::Host>> HostsFromCore(const Options& opts, const config::Config& cfg, logger::Log& log,
                                               std::FILE* err) {
  auto client = agent::NewPipeClient(log, opts.pluginToCorePipe, cfg.BrokerPath.Vmware, cfg.BrokerPath.Heartbeat);
  client->SetTimeout(std::chrono::seconds(10));
  webfunction::serviceImpl wf(log, webfunction::webfunctionService{"decipher-service-channel", "/handshake", "/data", ""});
  const std::string tx = GetTransactionID();
  auto encrypted = wf.GetHostsDetails(tx, *client, cfg);
  if (!encrypted) {
    return Wrap(encrypted.error(), Sprintf("the agent core's host list (pipe %s)", opts.pluginToCorePipe));
  }
  auto value = wf.DecryptData(tx, *encrypted);
  if (!value) return Wrap(value.error(), Sprintf("the decipher channel (pipe %s)", wf.PipeName()));
  return FromJSON(*value, err);
}

}  // namespace

// Flags may stand before, between or after the positional arguments, which are the configuration
// path and then the hosts path. What is not given keeps the default of Options.
Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      o.json = true;
    } else if (a == "--timeout" || a.rfind("--timeout=", 0) == 0) {
      std::string v;
      if (a == "--timeout") {
        if (i + 1 >= args.size()) return Error::New("--timeout wants a duration such as 30s or 2m");
        // Takes the next argument as the value, whatever it looks like, and steps over it so that
        // it is not read again as a path.
        v = args[++i];
      } else {
        // Skips the 10 characters of "--timeout=", so "--timeout=2m" leaves "2m".
        v = a.substr(10);
      }
      auto d = ParseDuration(v);
      if (!d || d->count() <= 0) return Errorf("--timeout %q: want a positive duration such as 30s or 2m", v);
      o.hostLimit = *d;
    } else if (a.size() > 1 && a[0] == '-') {
      return Errorf("unknown flag %q", a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() > 2) return Error::New("too many arguments");
  if (!positional.empty()) o.configPath = positional[0];
  if (positional.size() > 1) o.hostsPath = positional[1];
  return o;
}

// Returns 0 only if every host is complete; a configuration that does not load, a missing or empty
// host list, or one host with errors gives 1.
int Run(const Options& opts, const Context& stop, std::FILE* out, std::FILE* err) {
  // With JSON asked for, `out` carries nothing but the records, one per line, and the readable
  // report goes to `err`, so the output can be piped into another program.
  std::FILE* report = opts.json ? err : out;
  logger::Log& log = vmwp::log::Handle();

  std::vector<std::string> warnings;
  auto cfg = config::Load(opts.configPath, &warnings);
  if (!cfg) {
    std::fprintf(err, "Check: configuration %s: %s\n", opts.configPath.c_str(), cfg.error().Text().c_str());
    return 1;
  }
  for (const auto& w : warnings) std::fprintf(err, "Check: configuration: %s\n", w.c_str());

  auto hosts = opts.hostsPath.empty() ? HostsFromCore(opts, **cfg, log, err) : HostsFromFile(opts.hostsPath, err);
  if (!hosts) {
    std::fprintf(err, "Check: no host list: %s\n", hosts.error().Text().c_str());
    return 1;
  }
  const size_t n = hosts->size();
  if (n == 0) {
    std::fprintf(err, "Check: the host list is empty\n");
    std::fprintf(report, "0 hosts: 0 complete, 0 with errors\n");
    return 1;
  }
  std::fprintf(report, "configuration: %s\nhost list:     %s (%zu hosts)\n\n", opts.configPath.c_str(),
               opts.hostsPath.empty() ? ("the agent core, pipe " + opts.pluginToCorePipe).c_str() : opts.hostsPath.c_str(),
               n);
  std::fflush(report);

  // Hosts are checked a few at a time and printed in list order as soon as every earlier one is.
  std::vector<std::optional<HostReport>> reports(n);
  Mutex mu;
  size_t printed = 0;
  size_t complete = 0;
  std::atomic<size_t> next{0};
  // Called with `mu` held.
  auto print = [&]() {
    // Prints the unbroken run of finished reports. If hosts 1 and 2 end before host 0, nothing
    // appears until host 0 is stored, and that call prints all three.
    while (printed < n && reports[printed]) {
      HostReport& r = *reports[printed];
      // Comparing addresses finds the first line, the host's heading; the others are indented
      // under it.
      for (const std::string& l : r.lines) std::fprintf(report, "%s%s\n", &l == &r.lines.front() ? "" : "  ", l.c_str());
      std::fputc('\n', report);
      std::fflush(report);
      if (opts.json) {
        for (const Record& rec : r.records) {
          nlohmann::ordered_json j;
          j["host"] = (*hosts)[printed].UUID;
          j["broadcaster"] = rec.broadcaster;
          if (!rec.groupType.empty()) j["groupType"] = rec.groupType;
          j["path"] = rec.path;
          nlohmann::ordered_json h = nlohmann::ordered_json::object();
          for (const auto& [k, v] : rec.headers) h[k] = v;
          // A record without a broker path header is shown with the configured default, the same
          // value HostsFromCore gives its pipe client.
          if (!rec.headers.count(std::string(protocol::kBrokerPath))) h[std::string(protocol::kBrokerPath)] = (*cfg)->BrokerPath.Vmware;
          j["headers"] = h;
          auto body = nlohmann::ordered_json::parse(rec.body, nullptr, false);
          // The body is nested as JSON so that readers need not parse it twice; a body that does
          // not parse is kept as a text.
          j["body"] = body.is_discarded() ? nlohmann::ordered_json(rec.body) : body;
          // An indent of -1 keeps the record on one line. Bytes that are not valid UTF-8 are
          // replaced, because the default handler would throw here.
          std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
          std::fprintf(out, "%s\n", line.c_str());
        }
        std::fflush(out);
      }
      if (r.complete) ++complete;
      r = HostReport{};  // printed: its records are no longer needed
      ++printed;
    }
  };
  {
    TaskGroup workers;
    // At least one worker and never more than there are hosts: a `parallel` of 0 gives 1, and 8
    // with 3 hosts gives 3.
    const size_t width = std::max<size_t>(1, std::min(opts.parallel, n));
    for (size_t w = 0; w < width; ++w) {
      workers.Spawn([&] {
        for (;;) {
          // Each index goes to exactly one worker. After a cancelled `stop` the indices are still
          // handed out, so every remaining host gets a report, made under a cancelled context.
          const size_t i = next.fetch_add(1);
          if (i >= n) return;
          HostReport r = HostCheck((*hosts)[i], i, n, *cfg, opts).Run(stop);
          // The lock is taken after the check, so hosts are checked in parallel and only storing
          // and printing take turns.
          MutexLock lk(mu);
          reports[i] = std::move(r);
          print();
        }
      });
    }
  }
  // The closing block above has waited for all workers, so every report is printed and `complete`
  // can be read without the lock.
  std::fprintf(report, "%zu hosts: %zu complete, %zu with errors\n", n, complete, n - complete);
  std::fflush(report);
  return complete == n ? 0 : 1;
}

}  // namespace vmwp::check
