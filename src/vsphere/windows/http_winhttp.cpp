// HttpsClient on the system's WinHTTP (the platform piece of the vSphere layer on Windows).
//
// Certificates: WinHTTP verifies the server's chain against the machine's trusted roots (the
// system certificate store) and the host name against the certificate; an `Insecure` request
// turns both checks off. The OpenSSL variables SSL_CERT_FILE/SSL_CERT_DIR have no meaning here:
// a root is trusted by adding it to the machine's "Trusted Root Certification Authorities".
//
// Pooling: one WinHTTP session per client; WinHTTP keeps the session's idle connections and
// reuses them for later requests to the same server (at most MaxIdleConns per server).
//
// Cookies: WinHTTP's own cookie handling is turned off, so "Set-Cookie" reaches the caller and
// the caller's "Cookie" header is sent as given (the SOAP session keeps its cookie itself).
//
// Time limits and cancellation: the connect limit is WinHTTP's resolve and connect time-outs;
// the request's overall limit and the context's cancellation are kept by a guard that waits on
// the context for the limit and, when either comes first, closes the request handle, which
// makes the blocked WinHTTP call return at once.
//
// Credentials: user-info of the URL becomes a basic authorization header; it is never part of
// the URL given to WinHTTP, and error texts are scrubbed of it.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/format.h"
#include "platform/windows/wide.h"
#include "vsphere/http.h"
#include "vsphere/internal/scrub.h"

namespace vmwp::vsphere {

namespace {

using platform::win::Narrow;
using platform::win::Widen;

int Millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1) return 1;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

std::string HumanSize(size_t n) {
  if (n >= (size_t{1} << 20) && n % (size_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

// WinHTTP's text for its own error codes (they live in winhttp.dll's message table).
std::string WinHttpErrorText(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0,
                               nullptr);
    std::string out;
    if (n != 0 && buf != nullptr) out = Narrow(std::wstring_view(buf, n));
    if (buf != nullptr) ::LocalFree(buf);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
      out.pop_back();
    if (!out.empty()) return out;
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
      case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect to the server";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
      case ERROR_WINHTTP_SECURE_FAILURE: return "certificate verification failed";
      // Wine's WinHTTP reports a server certificate it does not trust this way.
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return "secure channel error: the TLS handshake failed (an untrusted server certificate is one cause)";
      case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection with the server was reset";
      default: return "winhttp error " + std::to_string(code);
    }
  }
  return platform::win::ErrorText(code);
}

std::string Base64(std::string_view in) {
  if (in.empty()) return {};
  DWORD n = 0;
  const auto* p = reinterpret_cast<const BYTE*>(in.data());
  if (!::CryptBinaryToStringA(p, static_cast<DWORD>(in.size()), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr,
                              &n))
    return {};
  std::string out(n, '\0');
  if (!::CryptBinaryToStringA(p, static_cast<DWORD>(in.size()), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                              out.data(), &n))
    return {};
  out.resize(n);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// Closes a WinHTTP handle once, whoever comes first: the request's own thread or its guard.
class RequestHandle {
 public:
  explicit RequestHandle(HINTERNET h) : h_(h) {}
  ~RequestHandle() { CloseOnce(); }
  HINTERNET get() const { return h_; }
  void CloseOnce() {
    std::lock_guard<std::mutex> lk(mu_);
    if (h_ != nullptr && !closed_) ::WinHttpCloseHandle(h_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  HINTERNET h_;
  bool closed_ = false;
};

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};

}  // namespace

struct HttpsClient::Pool {
  HINTERNET session = nullptr;
  ~Pool() {
    if (session != nullptr) ::WinHttpCloseHandle(session);  // closes the idle connections
  }
};

HttpsClient::HttpsClient(HttpOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  if (options_.MaxRequestsPerServer > 0) inFlight_ = std::make_unique<KeyedLimiter>(options_.MaxRequestsPerServer);
  const DWORD access = options_.ProxyFromEnvironment ? WINHTTP_ACCESS_TYPE_DEFAULT_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
  pool_->session =
      ::WinHttpOpen(Widen(options_.UserAgent).c_str(), access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (pool_->session != nullptr) {
    DWORD conns = static_cast<DWORD>(std::clamp<size_t>(options_.MaxIdleConns, 1, 0xFFFF));
    ::WinHttpSetOption(pool_->session, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &conns, sizeof conns);
    // Answers compressed by the server are decompressed by WinHTTP (where the system offers it).
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
    ::WinHttpSetOption(pool_->session, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
  }
}

HttpsClient::~HttpsClient() = default;

Result<HttpResponse> HttpsClient::Do(const Context& ctx, const HttpRequest& req) {
  const std::string url = req.URL.Redacted();
  const detail::Scrubber scrub = req.URL.HasUserInfo ? detail::Scrubber(req.URL.User, req.URL.Password)
                                                     : detail::Scrubber();
  auto fail = [&](std::string reason) {
    scrub.Apply(reason);
    return Error::New(Sprintf("%s %q: %s", req.Method, url, reason));
  };
  auto canceled = [&] { return Wrap(ErrContextCanceled, Sprintf("%s %q", req.Method, url)); };
  if (ctx.Cancelled()) return canceled();
  if (pool_->session == nullptr) return fail(WinHttpErrorText(ERROR_WINHTTP_INTERNAL_ERROR));

  Duration total = req.Timeout.count() > 0 ? req.Timeout : options_.Timeout;
  KeyedLimiter::Slot slot;
  if (!WaitForSlot(ctx, req, total, slot)) {
    if (ctx.Cancelled()) return canceled();
    return fail(std::string(kSlotTimedOut));
  }

  std::wstring wurl = Widen(url);  // without user-info
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wurl.c_str(), 0, 0, &uc)) return fail(WinHttpErrorText(::GetLastError()));
  const bool https = uc.nScheme == INTERNET_SCHEME_HTTPS;
  std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
  if (uc.lpszExtraInfo != nullptr) path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  Handle connect;
  connect.h = ::WinHttpConnect(pool_->session, host.c_str(), uc.nPort, 0);
  if (connect.h == nullptr) return fail(WinHttpErrorText(::GetLastError()));
  RequestHandle request(::WinHttpOpenRequest(connect.h, Widen(req.Method).c_str(), path.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                             https ? WINHTTP_FLAG_SECURE : 0));
  if (request.get() == nullptr) return fail(WinHttpErrorText(::GetLastError()));
  HINTERNET h = request.get();

  const int connect_ms = Millis(options_.ConnectTimeout);
  const int total_ms = Millis(total);
  ::WinHttpSetTimeouts(h, connect_ms, connect_ms, total_ms, total_ms);
  DWORD no_cookies = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);
  if (req.Insecure) {
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                  SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    ::WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }

  std::wstring headers;
  for (const auto& [k, v] : req.Headers) headers += Widen(k) + L": " + Widen(v) + L"\r\n";
  if (req.URL.HasUserInfo) {
    headers += L"Authorization: Basic " + Widen(Base64(req.URL.User + ":" + req.URL.Password)) + L"\r\n";
  }

  // The guard: closes the request when the context is cancelled or the overall limit passes.
  auto [guard_ctx, guard_stop] = WithCancel(ctx);
  std::atomic<int> aborted{0};  // 1: cancelled, 2: timed out
  std::thread guard([&, gctx = guard_ctx] {
    const bool woke = gctx.WaitFor(total);
    if (woke && !ctx.Cancelled()) return;  // the request ended first
    aborted = woke ? 1 : 2;
    request.CloseOnce();
  });
  struct StopGuard {
    CancelFunc& stop;
    std::thread& t;
    ~StopGuard() {
      stop();
      if (t.joinable()) t.join();
    }
  } stop_guard{guard_stop, guard};

  auto transport_error = [&](DWORD code) -> Error {
    if (aborted == 1 || ctx.Cancelled()) return canceled();
    if (aborted == 2 || code == ERROR_WINHTTP_TIMEOUT)
      return fail("request timed out (" + WinHttpErrorText(ERROR_WINHTTP_TIMEOUT) + ")");
    return fail(WinHttpErrorText(code));
  };

  const bool has_body = !req.Body.empty() || req.Method == "POST";
  if (!::WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L),
                            has_body && !req.Body.empty() ? const_cast<char*>(req.Body.data()) : WINHTTP_NO_REQUEST_DATA,
                            static_cast<DWORD>(req.Body.size()), static_cast<DWORD>(req.Body.size()), 0))
    return transport_error(::GetLastError());
  if (!::WinHttpReceiveResponse(h, nullptr)) return transport_error(::GetLastError());

  HttpResponse resp;
  DWORD code = 0, size = sizeof code;
  if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &code, &size, WINHTTP_NO_HEADER_INDEX))
    return transport_error(::GetLastError());
  resp.StatusCode = static_cast<int>(code);

  // Raw headers: the status line, then one header per line.
  DWORD raw_len = 0;
  ::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &raw_len, WINHTTP_NO_HEADER_INDEX);
  std::string reason;
  if (raw_len > 0) {
    std::wstring raw(raw_len / sizeof(wchar_t) + 1, L'\0');
    if (::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &raw_len,
                              WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(raw_len / sizeof(wchar_t));
      std::string text = Narrow(raw);
      size_t pos = 0;
      bool first = true;
      while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 2;
        if (line.empty()) continue;
        if (first) {
          first = false;
          // "HTTP/1.1 200 OK": the reason is what follows the code.
          size_t sp = line.find(' ');
          if (sp != std::string_view::npos) {
            size_t sp2 = line.find(' ', sp + 1);
            if (sp2 != std::string_view::npos) reason = std::string(line.substr(sp2 + 1));
          }
          continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        resp.Headers.emplace_back(std::string(name), std::string(value));
      }
    }
  }

  // The body, bounded by the request's limit (decompressed bytes, as WinHTTP hands them over)
  // and charged to the answer budget as it arrives.
  AnswerBudget::Charge charge = Budget().Open();
  std::vector<char> buf(64 << 10);
  for (;;) {
    DWORD got = 0;
    if (!::WinHttpReadData(h, buf.data(), static_cast<DWORD>(buf.size()), &got))
      return transport_error(::GetLastError());
    if (got == 0) break;
    if (got > req.MaxBody - resp.Body.size())
      return fail(Sprintf("answer larger than %s after decompression", HumanSize(req.MaxBody)));
    if (!charge.Add(got)) return fail(AnswerBudget::ExhaustedReason(Budget()));
    resp.Body.append(buf.data(), got);
  }
  if (aborted != 0) return transport_error(ERROR_WINHTTP_OPERATION_CANCELLED);

  if (reason.empty()) reason = std::string(StatusText(resp.StatusCode));
  resp.Status = std::to_string(resp.StatusCode);
  if (!reason.empty()) resp.Status += " " + reason;
  resp.Held = std::make_shared<AnswerBudget::Charge>(std::move(charge));
  return resp;
}

}  // namespace vmwp::vsphere
