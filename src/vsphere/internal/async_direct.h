// Internal: the readiness-driven exchanges of AsyncHttpsClient (async_direct.cpp on POSIX
// systems; the Windows build has none and makes every exchange through its blocking transport).
#pragma once

#include <memory>
#include <string>

#include "common/reactor/reactor.h"
#include "vsphere/async_http.h"

namespace vmwp::vsphere::detail {

class AsyncDirect {
 public:
  // Null where the system has no readiness-driven exchanges.
  static std::unique_ptr<AsyncDirect> Make(reactor::Reactor& reactor, const HttpOptions& options,
                                           size_t max_conns_per_server);
  virtual ~AsyncDirect() = default;

  // False when requests are to go through the blocking transport now (a proxy in the
  // environment).
  virtual bool Takes() const = 0;
  // Starts `req` within `total`; `url` is its redacted URL for error texts.
  virtual void Start(const Context& ctx, HttpRequest req, Duration total, std::string url, HttpCallback done) = 0;
  virtual void Stop() = 0;
  virtual AsyncHttpsClient::Stats Counters() const = 0;
};

}  // namespace vmwp::vsphere::detail
