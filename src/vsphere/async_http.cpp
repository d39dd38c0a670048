// AsyncHttpsClient: the readiness-driven path where the system has one, the blocking transport
// on the core's pool otherwise (a proxy in the environment, or Windows).
#include "vsphere/async_http.h"

#include "common/runtime/format.h"
#include "vsphere/internal/async_direct.h"

namespace vmwp::vsphere {

namespace {

// Calls the callback exactly once: with the result, or with a cancellation error when the task
// that was to deliver it is dropped (the client or the core stopped first).
class Once {
 public:
  Once(HttpCallback done, std::string what) : done_(std::move(done)), what_(std::move(what)) {}
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;
  ~Once() {
    if (done_) Call(Wrap(ErrContextCanceled, what_));
  }
  void Call(Result<HttpResponse> r) {
    HttpCallback done = std::move(done_);
    done_ = nullptr;
    try {
      if (done) done(std::move(r));
    } catch (...) {
      // A callback never lets an exception into the core's threads.
    }
  }

 private:
  HttpCallback done_;
  std::string what_;
};

}  // namespace

AsyncHttpsClient::AsyncHttpsClient(reactor::Reactor& reactor, HttpOptions options, size_t max_conns_per_server)
    : reactor_(reactor),
      options_(std::move(options)),
      scope_(reactor),
      direct_(detail::AsyncDirect::Make(reactor, options_, max_conns_per_server)) {}

AsyncHttpsClient::~AsyncHttpsClient() { Stop(); }

void AsyncHttpsClient::Stop() {
  if (direct_) direct_->Stop();
  scope_.Close();
}

void AsyncHttpsClient::Do(const Context& ctx, HttpRequest request, HttpCallback done) {
  const Duration total = request.Timeout.count() > 0 ? request.Timeout : options_.Timeout;
  std::string url = request.URL.Redacted();
  if (direct_ && direct_->Takes()) {
    direct_->Start(ctx, std::move(request), total, std::move(url), std::move(done));
    return;
  }
  // The blocking transport on a worker: made on first use (most runs never need it).
  auto once = std::make_shared<Once>(std::move(done), Sprintf("%s %q", request.Method, url));
  if (!scope_.Run([this, ctx, once, request = std::move(request), total]() mutable {
        std::call_once(blockingMade_, [&] { blocking_ = std::make_unique<HttpsClient>(options_); });
        request.Timeout = total;
        once->Call(blocking_->Do(ctx, request));
      })) {
    once.reset();  // refused: the callback runs now, with the cancellation error
  }
}

void AsyncHttpsClient::Get(const Context& ctx, const Url& url, bool insecure, Duration limit, HttpCallback done) {
  HttpRequest req;
  req.Method = "GET";
  req.URL = url;
  req.Insecure = insecure;
  req.Timeout = limit;
  req.MaxBody = kMaxSmallDocumentBytes;
  Do(ctx, std::move(req), std::move(done));
}

AsyncHttpsClient::Stats AsyncHttpsClient::Counters() const { return direct_ ? direct_->Counters() : Stats{}; }

}  // namespace vmwp::vsphere
