// The platform-neutral parts of the transport: response headers, the probe client, status texts.

#include "vsphere/http.h"

#include "common/runtime/ascii.h"

namespace vmwp::vsphere {

// Scans in arrival order, so the first of several equal names wins. An absent header and one with
// an empty value both give ""; HeaderValues tells them apart, with no element against one empty
// element.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

HttpsClient& ProbeHttpsClient() {
  // The static is initialized once even when several threads make the first call together. The
  // client is never deleted, so no destructor runs at exit under a thread still using it.
  static HttpsClient* client = [] {
    HttpOptions o;
    o.MaxRequestsPerServer = 8;
    return new HttpsClient(o);  // lives for the whole process
  }();
  return *client;
}

// The views point at literals and stay valid. The libcurl transport asks here only when the server
// sent no reason; for an unlisted code such as 418 the status is then just "418".
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

bool HttpsClient::WaitForSlot(const Context& ctx, const HttpRequest& req, Duration& total, KeyedLimiter::Slot& slot) {
  if (!inFlight_ || req.TakesNoSlot) return true;
  const auto start = KeyedLimiter::Clock::now();
  // Neither user-info nor `Insecure` is part of the key, so requests with different credentials or
  // certificate policies share one server's bound.
  slot = inFlight_->Acquire(ctx, req.URL.Scheme + "://" + req.URL.Host,
                            start + std::chrono::duration_cast<KeyedLimiter::Clock::duration>(total));
  // False does not tell why; `Do` looks at the context afterwards to separate a cancellation from
  // a timeout.
  if (!slot) return false;
  // A 30 s limit after a 12 s wait leaves 18 s for the transfer.
  total -= std::chrono::duration_cast<Duration>(KeyedLimiter::Clock::now() - start);
  // The floor matters to libcurl: a remainder of 0.4 ms would be cut to 0 there, which means no
  // time limit at all.
  if (total < std::chrono::milliseconds(1)) total = std::chrono::milliseconds(1);
  return true;
}

// The small-document requests, the same on every platform's transport.
Result<HttpResponse> HttpsClient::Get(const Context& ctx, const Url& url, bool insecure) {
  HttpRequest req;
  req.Method = "GET";
  req.URL = url;
  req.Insecure = insecure;
  req.MaxBody = kMaxSmallDocumentBytes;
  // `Timeout` stays 0, so the client's own limit applies.
  return Do(ctx, req);
}

Result<HttpResponse> HttpsClient::Post(const Context& ctx, const Url& url, std::string body,
                                       std::string_view content_type, bool insecure) {
  HttpRequest req;
  req.Method = "POST";
  req.URL = url;
  // `req` owns the body until `Do` returns, which libcurl needs because it reads the POST data in
  // place.
  req.Body = std::move(body);
  req.Insecure = insecure;
  req.Headers.emplace_back("Content-Type", std::string(content_type));
  req.MaxBody = kMaxSmallDocumentBytes;
  return Do(ctx, req);
}

}  // namespace vmwp::vsphere
