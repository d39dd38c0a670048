// Asynchronous HTTPS exchanges on the I/O core: many requests in flight with no thread of their
// own (health probes of every managed host, long polls of the real-time listeners).
//
//   vsphere::AsyncHttpsClient https(core);
//   https.Get(ctx, url, insecure, 10s, [&](Result<HttpResponse> r) { ... });   // returns at once
//
// On Linux an exchange is driven by descriptor readiness on the core's I/O thread: a
// non-blocking connect, the TLS handshake, the request, and the answer fed to the parser as it
// arrives (Content-Length, chunked, or up to the close). The same rules as the blocking direct
// transport (http.h) hold: the certificate policy (shared trust roots, host-name check, the
// request's `Insecure`), the bound of the decompressed body, the error texts ("METHOD "url":
// reason", credentials scrubbed, cancellation wrapping ErrContextCanceled).
//
// Connections: keep-alive connections are kept per server and policy and reused by later
// exchanges; at most `max_conns_per_server` are open to one server at a time, further exchanges
// wait for one of them within their own deadline. So the probes of many hosts on one server
// cost a few TLS handshakes, not one per probe.
//
// Deadlines: every exchange ends by its limit (the request's Timeout, else the options'
// Timeout), connect and handshake also by the options' ConnectTimeout and TLSHandshakeTimeout;
// cancelling its context ends it at once.
//
// Where the environment names a proxy, and on Windows, the exchange is made by the blocking
// transport (HttpsClient) on a worker of the core's pool instead.
//
// Callbacks: `done` runs exactly once, on the I/O thread (or on the worker of the blocking path),
// also when the client stops first (with a cancellation error). It must not block: it hands
// anything slow to the pool.
//
// Thread-safety: every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/reactor/reactor.h"
#include "common/runtime/context.h"
#include "common/runtime/result.h"
#include "vsphere/http.h"

namespace vmwp::vsphere {

using HttpCallback = std::function<void(Result<HttpResponse>)>;

namespace detail {
class AsyncDirect;
}

class AsyncHttpsClient {
 public:
  // `reactor` must outlive the client.
  explicit AsyncHttpsClient(reactor::Reactor& reactor, HttpOptions options = {}, size_t max_conns_per_server = 4);
  ~AsyncHttpsClient();  // Stop()
  AsyncHttpsClient(const AsyncHttpsClient&) = delete;
  AsyncHttpsClient& operator=(const AsyncHttpsClient&) = delete;

  // Starts `request` under `ctx`.
  void Do(const Context& ctx, HttpRequest request, HttpCallback done);
  // GET of a small document (bounded by kMaxSmallDocumentBytes) within `limit`.
  void Get(const Context& ctx, const Url& url, bool insecure, Duration limit, HttpCallback done);

  // Ends every exchange in flight (their callbacks get a cancellation error), closes the kept
  // connections and waits for the callbacks. Later requests fail at once. Idempotent; not called
  // from a task of the core.
  void Stop();

  const HttpOptions& Options() const { return options_; }

  // What the readiness-driven exchanges have cost so far (tests and measurements).
  struct Stats {
    uint64_t exchanges = 0;   // completed, successfully or not
    uint64_t handshakes = 0;  // TLS handshakes completed
    uint64_t connects = 0;    // TCP connections opened
  };
  Stats Counters() const;

 private:
  reactor::Reactor& reactor_;
  HttpOptions options_;
  reactor::Scope scope_;                        // the blocking path's tasks
  std::unique_ptr<detail::AsyncDirect> direct_;  // null where there is no readiness-driven path
  std::once_flag blockingMade_;
  std::unique_ptr<HttpsClient> blocking_;  // made on first use (most runs never need it)
};

}  // namespace vmwp::vsphere
