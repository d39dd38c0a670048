// Measurement hooks of the simulator's server.
//
//	GET /vmwp/handshakes   "<completed> <resumed>": TLS handshakes completed since start, and how
//	                       many of them resumed an earlier session; the request that asks is
//	                       itself counted when it came over a new connection
//	GET /vmwp/requests     one line "<name> <count>" per kind of request served since start:
//	                       the SOAP method of a POST, otherwise the method and path
//
// With --serialize-collector-teardown, requests that destroy a history collector or change its
// page size run alone. The library takes the event manager's lock and then each collector's to
// post an event (every Login and Logout posts one), but a collector's lock and then the event
// manager's in DestroyCollector and SetCollectorPageSize: a client that logs in on one
// connection while it destroys an event collector on another can deadlock the whole server.
package main

import (
	"bytes"
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"net/http"
	"sort"
	"sync"
	"sync/atomic"

	"github.com/vmware/govmomi/simulator"
)

// On by default: every login and logout posts an event, and the library takes its locks in the
// opposite order when a history collector is destroyed or resized, so without this any test
// that stops event listeners while sessions come and go can hang the simulator.
var serializeCollectorTeardown = flag.Bool("serialize-collector-teardown", true,
	"run DestroyCollector and SetCollectorPageSize requests alone (avoids a lock-order deadlock of the library between posting an event and destroying a history collector)")

var handshakesDone, handshakesResumed int64

var requestCounts = struct {
	sync.Mutex
	byName map[string]int64
}{byName: map[string]int64{}}

// soapMethod names the first element inside the SOAP body ("" when there is none).
func soapMethod(body []byte) string {
	i := bytes.Index(body, []byte("Body>"))
	if i < 0 {
		return ""
	}
	rest := body[i+5:]
	j := bytes.IndexByte(rest, '<')
	if j < 0 {
		return ""
	}
	rest = rest[j+1:]
	end := bytes.IndexAny(rest, " />")
	if end < 0 {
		return ""
	}
	name := rest[:end]
	if k := bytes.IndexByte(name, ':'); k >= 0 {
		name = name[k+1:]
	}
	return string(name)
}

func countRequest(name string) {
	requestCounts.Lock()
	requestCounts.byName[name]++
	requestCounts.Unlock()
}

// addMeasurementHooks counts completed server-side TLS handshakes, serves the counts and, with
// --serialize-collector-teardown, wraps the server's handler. Call right after the server starts
// and before its address is published: no client can reach it before then.
func addMeasurementHooks(server *simulator.Server) {
	if server.TLS != nil { // the configuration the server's listener uses
		prev := server.TLS.VerifyConnection
		server.TLS.VerifyConnection = func(cs tls.ConnectionState) error {
			atomic.AddInt64(&handshakesDone, 1)
			if cs.DidResume {
				atomic.AddInt64(&handshakesResumed, 1)
			}
			if prev != nil {
				return prev(cs)
			}
			return nil
		}
	}
	next := server.Config.Handler
	var alone sync.RWMutex
	server.Config.Handler = http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if r.URL.Path == "/vmwp/handshakes" {
			fmt.Fprintf(w, "%d %d\n", atomic.LoadInt64(&handshakesDone), atomic.LoadInt64(&handshakesResumed))
			return
		}
		if r.URL.Path == "/vmwp/requests" {
			requestCounts.Lock()
			names := make([]string, 0, len(requestCounts.byName))
			for n := range requestCounts.byName {
				names = append(names, n)
			}
			sort.Strings(names)
			for _, n := range names {
				fmt.Fprintf(w, "%s %d\n", n, requestCounts.byName[n])
			}
			requestCounts.Unlock()
			return
		}
		if r.Method != http.MethodPost || r.Body == nil {
			countRequest(r.Method + " " + r.URL.Path)
			next.ServeHTTP(w, r)
			return
		}
		body, err := io.ReadAll(r.Body)
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return
		}
		r.Body = io.NopCloser(bytes.NewReader(body))
		m := soapMethod(body)
		if m != "" {
			countRequest(m)
		} else {
			countRequest(r.Method + " " + r.URL.Path)
		}
		if applyFault(w, r, m, next) {
			return
		}
		r.Body = io.NopCloser(bytes.NewReader(body)) // a stall or a session's end read nothing of it
		// Waits for updates never take the event manager's lock, and they last up to their whole
		// wait: held under the shared lock, they would keep a teardown (and every request queued
		// behind it) waiting that long, and the CancelWaitForUpdates that ends them could not get in.
		if !*serializeCollectorTeardown || m == "WaitForUpdatesEx" || m == "WaitForUpdates" || m == "CancelWaitForUpdates" {
			next.ServeHTTP(w, r)
			return
		}
		if bytes.Contains(body, []byte("<DestroyCollector")) || bytes.Contains(body, []byte("<SetCollectorPageSize")) {
			alone.Lock()
			defer alone.Unlock()
		} else {
			alone.RLock()
			defer alone.RUnlock()
		}
		next.ServeHTTP(w, r)
	})
}
