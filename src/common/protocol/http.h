// The HTTP/1.1 codec of the plugin's protocol: one request and one response per connection,
// written and read over any byte stream (io::Reader / io::Writer; nothing here knows pipes).
//
// Writing a request (`clientHTTP::SendRequest`), byte for byte:
//   "POST <Path> HTTP/1.1" CRLF, "Host: " CRLF, "User-Agent: <value>" CRLF (the request's own
//   value; kDefaultUserAgent when it has none; no line when its value is empty), then
//   "Content-Length: <n>" CRLF ("0" without a body), or "Transfer-Encoding: chunked" CRLF for a
//   BodyStream, then every other header, one line per value, keys in ascending order, then
//   CRLF and the body. Values are cleaned first: CR and LF become blanks, surrounding blanks are
//   trimmed (so the task-body JSON with its trailing newline goes out on one line without it).
//   Host, User-Agent, Content-Length, Transfer-Encoding and Trailer in the header map are not
//   written again.
// Writing a response (`serverHTTP::SendResponse`):
//   "HTTP/1.1 <3-digit status> <reason phrase>" CRLF, "Connection: close" CRLF, every header as
//   above (Connection, Content-Length and Transfer-Encoding of the map left out: the body ends
//   where the connection ends), CRLF, the body. "X-Request-Id" is the response's TransactionID;
//   when that is empty an "X-Request-Id" already in the headers stays, else it is written empty.
//   A 200 response with a body and no "Content-Type" gets the sniffed type of its first 512
//   bytes (JSON text sniffs as "text/plain; charset=utf-8").
// A header name that is not a valid token is refused with "invalid header field name %q", and
// a request path that is not origin form with "invalid request path %q"; nothing is written then.
//
// Reading (Boost.Beast's HTTP/1.1 parser over the stream): keys come out canonical; a request's
// "Host" header is dropped; bodies are delimited by Content-Length, by chunked coding, or, for
// responses only, by the end of the stream. Limits, so that no input can make the reader
// allocate without bound: the request or status line and all header lines together at most
// kMaxHeaderBytes (8 MiB: the task-body header carries whole JSON documents); a body at most
// kMaxBodyBytes (64 MiB). Input beyond them, and any malformed input, is an error.
//
// Thread-safety: a codec object belongs to one connection and one thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io/io.h"
#include "common/protocol/message.h"
#include "common/runtime/error.h"
#include "common/runtime/result.h"

namespace vmwp::protocol {

inline constexpr size_t kMaxHeaderBytes = 8u << 20;
inline constexpr size_t kMaxBodyBytes = 64u << 20;
// The user agent written for a request that carries none.
inline constexpr std::string_view kDefaultUserAgent = "vmwp-http-client/1.1";

// The standard reason phrase of a status, from Boost.Beast's table ("" for a status it does not
// know).
std::string_view StatusText(int status);
// The content type of `data` by the standard sniffing algorithm (WHATWG MIME Sniffing: markup,
// XML, document, image, archive and media signatures, then text versus binary), looking at the
// first 512 bytes at most. Never empty.
std::string DetectContentType(std::string_view data);

// Path templates. A template is literal text in which "{name}" matches one path segment
// (one or more bytes other than "/") and "{name:regex}" matches the expression (ECMAScript
// syntax; capturing groups are refused, use "(?:...)"). A template without variables matches
// only the identical path; an empty template matches nothing. The query is not part of the
// match. Paths longer than kMaxMatchPath bytes match only literal templates.
class Router {
 public:
  static constexpr size_t kMaxMatchPath = 1024;
  struct Match {
    size_t id = 0;
    std::map<std::string, std::string> vars;
  };
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  // Adds an entry; entries are tried in the order added.
  Error Add(std::string_view tmpl, size_t id);
  // The first entry matching `target` (its query ignored).
  std::optional<Match> Find(std::string_view target) const;

 private:
  struct Entry;
  std::vector<Entry> entries_;
};

class clientHTTP {
 public:
  clientHTTP(io::Reader& responses, io::Writer& requests) : in_(responses), out_(requests) {}
  // Writes `req` to the request stream. The method is always POST.
  Error SendRequest(const Request& req);
  // Reads one response: Status, canonical Headers, the whole Body, TransactionID from
  // "X-Request-Id". Any failure, including a body that ends early, returns no response.
  Result<Response> ReceiveResponse();

 private:
  io::Reader& in_;
  io::Writer& out_;
};

class serverHTTP {
 public:
  serverHTTP() = default;
  void SetReqRespStream(io::Reader* requests, io::Writer* responses);
  // Adds routes in order; the first whose template matches a request wins. A template that
  // does not compile is an error and that route is not added.
  Error RegisterRoutes(std::vector<Route> routes);
  // Reads one request and matches it against the routes. A stream that ends before the first
  // byte of a request gives io::ErrEOF.
  Result<Request> ReceiveRequest();
  Error SendResponse(const Response& resp);

 private:
  io::Reader* in_ = nullptr;
  io::Writer* out_ = nullptr;
  std::optional<Router> router_;
  std::vector<Route> routes_;
};

// The codec's pieces, exposed for the fuzz target and the tests.
namespace detail {
// Parses one request from `r` (no route matching).
Result<Request> ReadRequest(io::Reader& r);
// Parses one response from `r`.
Result<Response> ReadResponse(io::Reader& r);
// Header value as written: CR/LF replaced by blanks, surrounding blanks trimmed.
std::string CleanHeaderValue(std::string_view v);
// The same, appended to `out`.
void AppendHeaderValue(std::string& out, std::string_view v);
}  // namespace detail

}  // namespace vmwp::protocol
