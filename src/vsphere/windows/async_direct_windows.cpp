// The Windows build has no readiness-driven exchanges: AsyncHttpsClient makes every exchange
// through the blocking WinHTTP transport on a worker of the I/O core's pool.
#include "vsphere/internal/async_direct.h"

namespace vmwp::vsphere::detail {

std::unique_ptr<AsyncDirect> AsyncDirect::Make(reactor::Reactor&, const HttpOptions&, size_t) { return nullptr; }

}  // namespace vmwp::vsphere::detail
