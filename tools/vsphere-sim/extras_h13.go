// TLS handshake counts of the simulator's server, for measurements of how often a client
// connects anew.
//
//	GET /vmwp/handshakes   "<completed> <resumed>": TLS handshakes completed since start, and how
//	                       many of them resumed an earlier session; the request that asks is
//	                       itself counted when it came over a new connection
package main

import (
	"crypto/tls"
	"fmt"
	"net/http"
	"sync/atomic"

	"github.com/vmware/govmomi/simulator"
)

var handshakesDone, handshakesResumed int64

// countHandshakes wraps the service's TLS configuration so that every completed server-side
// handshake is counted, and serves the counts. Call after the service's TLS configuration is set
// and before the server starts.
func countHandshakes(svc *simulator.Service) {
	if svc.TLS != nil {
		prev := svc.TLS.VerifyConnection
		svc.TLS.VerifyConnection = func(cs tls.ConnectionState) error {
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
	svc.HandleFunc("/vmwp/handshakes", func(w http.ResponseWriter, r *http.Request) {
		fmt.Fprintf(w, "%d %d\n", atomic.LoadInt64(&handshakesDone), atomic.LoadInt64(&handshakesResumed))
	})
}
