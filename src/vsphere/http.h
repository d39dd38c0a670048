// HTTPS transport of the vSphere layer: plain GETs (version document, WSDL probe), raw POSTs
// (hand-built SOAP requests) and the SOAP calls of `Client`.
//
// This header is platform-neutral. On Linux the transport is OpenSSL: keep-alive connections of
// our own straight to the server (http_direct.cpp), or libcurl when the environment names a
// proxy (http_curl.cpp); on Windows it is the system's WinHTTP (windows/http_winhttp.cpp).
// http.cpp holds the neutral rest.
//
// Certificate policy: the server certificate is verified against the machine's trusted roots,
// and the host name must match, unless the request says `Insecure`. With OpenSSL the variables
// SSL_CERT_FILE and SSL_CERT_DIR, when set, add trust roots on top of the system bundle; on
// Windows the roots are the machine's certificate store.
//
// Credentials: a request URL may carry user-info; it is then sent as an HTTP basic
// authorization header and never appears in the URL given to the transport, in a log line or
// in an error text (transport error texts are scrubbed of the user name and password).
//
// Cancellation: every request runs under a Context; cancelling it aborts the transfer within
// about a second, and the request fails with an error wrapping ErrContextCanceled.
//
// Thread-safety: HttpsClient is safe for concurrent requests from any number of threads. It
// keeps a pool of idle connections that later requests to the same server reuse.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/runtime/context.h"
#include "common/runtime/limiter.h"
#include "common/runtime/result.h"
#include "vsphere/answer_budget.h"
#include "vsphere/url.h"

namespace vmwp::vsphere {

using namespace std::chrono_literals;

struct HttpOptions {
  Duration ConnectTimeout = 30s;        // TCP connect (through libcurl: plus the TLS handshake)
  Duration Timeout = 30s;               // whole request, unless the request sets its own
  Duration TcpKeepAlive = 30s;          // keep-alive probe interval
  Duration IdleConnTimeout = 90s;       // idle pooled connections older than this are closed
  size_t MaxIdleConns = 100;            // idle connections kept in the pool
  // Wait for "100 Continue" before sending a large body (libcurl asks for it above 1 MiB; the
  // direct connections send bodies at once).
  Duration ExpectContinueTimeout = 1s;
  // TLS handshake of a direct connection; through libcurl the handshake counts against
  // ConnectTimeout instead, as libcurl cannot time it separately.
  Duration TLSHandshakeTimeout = 10s;
  bool ProxyFromEnvironment = true;     // https_proxy / no_proxy, as the environment says
  std::string UserAgent = "vmware-agent-plugin";
  // Requests in flight at once to one server (scheme, host and port; each may need a
  // connection of its own); 0: no bound. Further requests to that server wait for one to end,
  // within their own time limit. Servers never share slots: one that stalls holds up only the
  // requests to itself. Long polls and logouts take no slot (HttpRequest::TakesNoSlot).
  int MaxRequestsPerServer = 0;
  // The budget every answer's bytes are charged to (see answer_budget.h); null: the process's.
  AnswerBudget* Budget = nullptr;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The most one answer's body may occupy once decompressed. A transfer that goes past it is
// aborted and fails with "answer larger than N MiB": a small compressed answer that inflates to
// gigabytes must not take the process's memory. Answers that carry data (a page of a property
// retrieval, performance samples, events) get the large bound; answers that carry a reference
// or a session (login, service content, views, collectors, tasks) the small one, and so do the
// small documents fetched with Get/Post (version document, WSDL probe, API version request).
// Every answer is also charged to the answer budget of its client while it is held.
inline constexpr size_t kMaxAnswerBytes = size_t{128} << 20;
inline constexpr size_t kMaxSmallAnswerBytes = size_t{1} << 20;
inline constexpr size_t kMaxSmallDocumentBytes = kMaxSmallAnswerBytes;

// The failure kinds (Error::Fault()) of a request whose server certificate did not pass
// verification, decided from the TLS library's verify result rather than from its texts.
// WinHTTP requests do not set them yet: their errors carry the system's text only.
inline constexpr std::string_view kCertUnknownIssuer = "CertificateUnknownIssuer";  // no trusted root
inline constexpr std::string_view kCertSelfSigned = "CertificateSelfSigned";        // self-signed, not trusted
inline constexpr std::string_view kCertExpired = "CertificateExpired";
inline constexpr std::string_view kCertNotYetValid = "CertificateNotYetValid";
inline constexpr std::string_view kCertNameMismatch = "CertificateNameMismatch";  // not issued for the address
inline constexpr std::string_view kCertRefused = "CertificateRefused";            // any other verification failure

struct HttpRequest {
  std::string Method = "GET";
  Url URL;                 // user-info, when present, becomes basic authorization
  HttpHeaders Headers;     // extra request headers
  std::string Body;        // sent for POST
  bool Insecure = false;   // skip certificate and host-name verification
  Duration Timeout{0};     // 0: the client's Timeout
  size_t MaxBody = kMaxAnswerBytes;  // bound of the decompressed answer body
  // The request takes no slot among the server's requests in flight: a long poll, which the
  // server holds back by design until something changes (WaitForUpdatesEx) and which would
  // otherwise keep other work waiting for as long as it waits, and a logout, which must get
  // through also while stalled calls hold every slot of the server.
  bool TakesNoSlot = false;
};

struct HttpResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK", "404 Not Found": the code and the server's (or standard) reason
  HttpHeaders Headers; // in arrival order; names as sent
  std::string Body;
  // The body's share of the answer budget, held until the last copy of the response lets go of
  // it (or the reader resets it once the body is parsed). Empty for answers made up by tests.
  std::shared_ptr<AnswerBudget::Charge> Held;

  // The first header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  // All values of that header (case-insensitive), e.g. every Set-Cookie.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// One request in, one response out. HttpsClient is the real transport; tests substitute
// recorded answers (see Options::Transport of the SOAP client).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) = 0;
};

class HttpsClient final : public RoundTripper {
 public:
  explicit HttpsClient(HttpOptions options = {});
  ~HttpsClient() override;
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Performs one request. Any HTTP status is a response (not an error); errors are transport
  // failures: DNS, connect, TLS, timeouts, resets, cancellation. Error texts name the redacted
  // URL and the transport's reason.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) override;

  // GET `url`; the answer is bounded by kMaxSmallDocumentBytes.
  Result<HttpResponse> Get(const Context& ctx, const Url& url, bool insecure);
  // POST `body` to `url` with the given content type; the answer is bounded by
  // kMaxSmallDocumentBytes. With user-info in the URL the request bears a basic authorization
  // header with those credentials.
  Result<HttpResponse> Post(const Context& ctx, const Url& url, std::string body,
                            std::string_view content_type, bool insecure);

  const HttpOptions& Options() const { return options_; }
  // The budget the client's answers are charged to.
  AnswerBudget& Budget() const { return options_.Budget != nullptr ? *options_.Budget : ProcessAnswerBudget(); }

  struct Pool;  // idle connections (implementation detail)

 private:
  HttpOptions options_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<KeyedLimiter> inFlight_;  // per server; absent without a bound

  // What a request that found no slot within its limit fails with (after "METHOD "url": ").
  static constexpr std::string_view kSlotTimedOut =
      "request timed out (waiting for one of the requests in flight to the server to end)";
  // Takes a slot among the requests in flight to the request's server (none is needed without a
  // bound or when the request takes none), waiting at most `total`; the wait counts against the request's
  // own limit, so `total` is reduced by it (to 1 ms at least). False when the context ended or
  // the limit passed first. Shared by the platforms' transports.
  bool WaitForSlot(const Context& ctx, const HttpRequest& req, Duration& total, KeyedLimiter::Slot& slot);
};

// The process-wide probe HTTPS client: created on first use, shared for the life of the process,
// with the default HttpOptions above (connect 30 s, overall 30 s, keep-alive 30 s, 100 idle
// connections kept for at most 90 s, expect-continue 1 s, proxy from the environment) and at
// most 8 requests in flight to any one server (the short-lived sessions of every managed host
// behind a vCenter go through it, all at about the same moment; without a bound each would open
// a connection of its own). The certificate policy is chosen per request (`insecure`).
HttpsClient& ProbeHttpsClient();

// The standard reason phrase of an HTTP status code ("Not Found"), empty when unknown.
std::string_view StatusText(int code);

}  // namespace vmwp::vsphere
