// Boost's assertions in this file go through the handler below (debug builds only; release builds
// compile them out as before). Defined before any Boost header is read.
#define BOOST_ENABLE_ASSERT_DEBUG_HANDLER
#include "common/protocol/http.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/runtime/format.h"

namespace vmwp::protocol {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

std::string_view StatusText(int status) {
  // Checked before the cast, since a negative status would turn into a huge unsigned number.
  if (status < 100 || status > 999) return {};
  http::status s = http::int_to_status(static_cast<unsigned>(status));
  // Beast has a placeholder phrase for statuses it does not know; returning early keeps it out,
  // and SendResponse builds its own text from the empty result.
  if (s == http::status::unknown) return {};
  auto reason = http::obsolete_reason(s);
  return {reason.data(), reason.size()};
}

// The short text travels in the error-code header and the detailed one in the body. Both keys are
// replaced, not appended to; other headers already set stay.
void Response::SetError(ResponseStatus status, const Error& err) {
  Status = status;
  Headers.SetKeyValue(kErrorCode, err.Text());
  Headers.SetKeyValue(kContentType, "text/plain");
  Body = err.Detailed();
}

namespace detail {

void AppendHeaderValue(std::string& out, std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = v.size();
  while (b < e && blank(v[b])) ++b;
  while (e > b && blank(v[e - 1])) --e;
  // Marks where this value starts, so that the replacement below leaves alone the CRLFs of header
  // lines already in `out`.
  const size_t at = out.size();
  out.append(v.data() + b, e - b);
  // A value can be long (a message body travels in one): line ends are searched for, not every
  // byte tested.
  for (const char c : {'\r', '\n'}) {
    // Trimming has removed line ends at the edges; this handles the inner ones. Each is replaced
    // by one blank, so the length is unchanged and `end` stays valid: "a\r\nb" becomes "a", two
    // blanks, "b". Without it a value could break off its header line and start another.
    char* const end = out.data() + out.size();
    for (char* p = out.data() + at; (p = static_cast<char*>(std::memchr(p, c, end - p))) != nullptr;) *p++ = ' ';
  }
}

std::string CleanHeaderValue(std::string_view v) {
  std::string out;
  AppendHeaderValue(out, v);
  return out;
}

}  // namespace detail

namespace {

// Beast's synchronous read-stream concept over an io::Reader. The reader's own error is kept so
// that it, not a generic code, reaches the caller.
class ReadStream {
 public:
  explicit ReadStream(io::Reader& r) : r_(r) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    // Fills the first non-empty buffer with a single Read and returns, even if fewer bytes came
    // than fit. Going on to the next buffer could block while the peer waits for an answer to what
    // it has already sent.
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto got = r_.Read(static_cast<char*>(b.data()), b.size());
      if (got) return *got;
      if (Is(got.error(), io::ErrEOF)) {
        // Beast expects this exact code at the end of input: from it, it decides whether the
        // message is complete, cut short or never began.
        ec = net::error::eof;
      } else {
        // The error code cannot carry an Error, so the real one is parked here and ReadFailure
        // picks it up; `fault` just makes Beast stop.
        err_ = got.error();
        ec = net::error::fault;
      }
      return 0;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  const Error& stream_error() const { return err_; }

 private:
  // Held by reference: the reader must outlive this object, which Parse creates for a single
  // message.
  io::Reader& r_;
  Error err_;
};

// Turns a parse or stream failure into an error value. The end of the stream before the first
// byte is io::ErrEOF itself.
Error ReadFailure(const boost::system::error_code& ec, const ReadStream& s) {
  // The order matters. A clean end comes first, then the reader's own error, because `ec` then
  // holds just the generic `fault`. A stream ending inside a message becomes ErrUnexpectedEOF, and
  // what remains is a syntax or limit error described by Beast.
  if (ec == http::error::end_of_stream) return io::ErrEOF;
  if (s.stream_error()) return s.stream_error();
  if (ec == http::error::partial_message) return io::ErrUnexpectedEOF;
  return Errorf("malformed HTTP message: %s", ec.message());
}

// A parser that keeps header fields in our own map: the fields container of the library
// limits one value to 64 KiB, and the task-body header carries whole JSON documents.
template <bool isRequest>
class MessageParser final : public http::basic_parser<isRequest> {
 public:
  std::string target;
  int status = 0;
  Headers headers;
  std::string body;

 private:
  using sv = beast::string_view;
  using ec_t = boost::system::error_code;
  // The views passed to these callbacks point into the read buffer, so whatever is kept has to be
  // copied. The method is not kept.
  void on_request_impl(http::verb, sv, sv t, int, ec_t&) override { target.assign(t.data(), t.size()); }
  void on_response_impl(int code, sv, int, ec_t&) override { status = code; }
  void on_field_impl(http::field, sv name, sv value, ec_t&) override {
    // Canonicalised before Add, so "x-a" and "X-A" lines end up in one list, in order of arrival.
    std::string key = CanonicalHeaderKey(std::string_view(name.data(), name.size()));
    if (isRequest && key == "Host") return;
    headers.Add(key, std::string(value.data(), value.size()));
  }
  void on_header_impl(ec_t&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ec_t&) override {
    // Reserve only a first part: a declared length costs memory only as its bytes arrive.
    if (length) body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 64u << 10)));
  }
  // Body bytes arrive here in pieces, or in on_chunk_body_impl for chunked coding; both append to
  // `body`, so the framing is invisible afterwards. The return value tells the parser how many
  // bytes were consumed.
  size_t on_body_impl(sv b, ec_t&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, sv, ec_t&) override {}
  size_t on_chunk_body_impl(std::uint64_t, sv b, ec_t&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(ec_t&) override {}
};

template <class Parser>
Error Parse(io::Reader& r, Parser& p) {
  // Both limits must be set before reading, as Beast's defaults are far smaller than what this
  // protocol carries.
  p.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  p.body_limit(static_cast<std::uint64_t>(kMaxBodyBytes));
  ReadStream s(r);
  // Lives for this call alone: bytes read past the end of the message are dropped with it, which
  // fits one message per connection and direction.
  beast::flat_buffer buf;
  boost::system::error_code ec;
  // Growing the buffer or the strings can throw; callers expect an Error value instead.
  try {
    http::read(s, buf, p, ec);
  } catch (const std::exception& ex) {
    return Errorf("malformed HTTP message: %s", ex.what());
  }
  if (ec) return ReadFailure(ec, s);
  return {};
}

bool ValidPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (unsigned char c : p) {
    // A blank would split the request line and a CR or LF would end it, so control bytes, space
    // and DEL are refused. `unsigned char` keeps bytes from 0x80 up from comparing as negative.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// SendRequest writes its own lines for the host, the user agent and the body framing; a second
// copy from the map could contradict them. The match is exact, so it relies on canonical keys.
bool ExcludedRequestHeader(std::string_view k) {
  return k == "Host" || k == "User-Agent" || k == "Content-Length" || k == "Transfer-Encoding" || k == "Trailer";
}

bool ExcludedResponseHeader(std::string_view k) {
  return k == "Connection" || k == "Content-Length" || k == "Transfer-Encoding";
}

// May leave earlier lines in `out` when it meets a bad name, so callers must drop `out` on error;
// both do, as they write after it succeeds. A key with an empty list produces no line.
Error AppendHeaders(std::string& out, const Headers& h, bool (*excluded)(std::string_view)) {
  for (const auto& [k, values] : h) {
    if (excluded(k)) continue;
    if (!ValidHeaderKey(k)) return Errorf("invalid header field name %q", k);
    for (const auto& v : values) {
      out += k;
      out += ": ";
      detail::AppendHeaderValue(out, v);
      out += "\r\n";
    }
  }
  return {};
}

Error WriteChunked(io::Writer& w, io::Reader& body) {
  std::array<char, 32768> buf;
  for (;;) {
    auto got = body.Read(buf.data(), buf.size());
    if (!got) {
      // No closing chunk follows a failed read, so the receiver sees an incomplete body instead of
      // a shorter one that looks whole.
      if (!Is(got.error(), io::ErrEOF)) return got.error();
      return w.Write("0\r\n\r\n");
    }
    // A chunk of size zero marks the end of the body, so an empty read must not be sent as one.
    if (*got == 0) continue;
    // The size is in hexadecimal: 26 bytes go out as "1a", CRLF, the bytes, CRLF.
    std::string frame = Sprintf("%x\r\n", *got);
    frame.append(buf.data(), *got);
    frame += "\r\n";
    if (Error e = w.Write(frame); e) return e;
  }
}

}  // namespace

namespace detail {

Result<Request> ReadRequest(io::Reader& r) {
  MessageParser<true> p;
  if (Error e = Parse(r, p); e) return e;
  Request req;
  req.Path = std::move(p.target);
  req.Headers = std::move(p.headers);
  // Keeps "no body" apart from "empty body": with neither Content-Length nor chunked coding Body
  // stays unset, while "Content-Length: 0" gives an empty string.
  if (p.content_length() || p.chunked()) req.Body = std::move(p.body);
  req.TransactionID = req.Headers.GetKeyValue(kRequestID);
  return req;
}

Result<Response> ReadResponse(io::Reader& r) {
  MessageParser<false> p;
  if (Error e = Parse(r, p); e) return e;
  Response resp;
  resp.Status = p.status;
  resp.Headers = std::move(p.headers);
  // Set even when empty, unlike in ReadRequest: a response without a length may still have a body,
  // ended by the stream.
  resp.Body = std::move(p.body);
  resp.TransactionID = resp.Headers.GetKeyValue(kRequestID);
  return resp;
}

}  // namespace detail

Error clientHTTP::SendRequest(const Request& req) {
  if (!ValidPath(req.Path)) return Errorf("invalid request path %q", req.Path);
  std::string head;
  // An estimate to avoid regrowing the string: 256 for the fixed lines, and 4 per header line for
  // ": " and CRLF.
  size_t size = 256 + (req.Body ? req.Body->size() : 0);
  for (const auto& [k, values] : req.Headers) {
    for (const auto& v : values) size += k.size() + v.size() + 4;
  }
  head.reserve(size);
  head += "POST ";
  head += req.Path;
  head += " HTTP/1.1\r\nHost: \r\n";
  std::string ua(kDefaultUserAgent);
  // A value of nothing but blanks is cleaned to "", which drops the line just like an empty one.
  if (req.Headers.Has(kUserAgent)) ua = detail::CleanHeaderValue(req.Headers.GetKeyValue(kUserAgent));
  if (!ua.empty()) head += "User-Agent: " + ua + "\r\n";
  // BodyStream takes precedence: when both are set, Body is not sent.
  if (req.BodyStream) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: " + std::to_string(req.Body ? req.Body->size() : 0) + "\r\n";
  }
  if (Error e = AppendHeaders(head, req.Headers, &ExcludedRequestHeader); e) return e;
  head += "\r\n";
  if (req.BodyStream) {
    // The head goes out before the stream is read, so a later failure leaves a partial request on
    // the connection.
    if (Error e = out_.Write(head); e) return e;
    return WriteChunked(out_, *req.BodyStream);
  }
  if (req.Body) head += *req.Body;
  return out_.Write(head);
}

Result<Response> clientHTTP::ReceiveResponse() { return detail::ReadResponse(in_); }

// The pointers are not owned; both streams must outlive their use here. Null is accepted and makes
// ReceiveRequest or SendResponse return an error.
void serverHTTP::SetReqRespStream(io::Reader* requests, io::Writer* responses) {
  in_ = requests;
  out_ = responses;
}

Error serverHTTP::RegisterRoutes(std::vector<Route> routes) {
  if (!router_) router_.emplace();
  Error first;
  for (auto& r : routes) {
    // The id is the index the route is about to get in routes_. A refused template uses up no
    // index: if the second of three fails, the others get 0 and 1, and Find's ids still fit.
    if (Error e = router_->Add(r.Path, routes_.size()); e) {
      // One bad template does not stop the rest from being registered; the first error is the one
      // reported.
      if (!first) first = e;
      continue;
    }
    routes_.push_back(std::move(r));
  }
  return first;
}

Result<Request> serverHTTP::ReceiveRequest() {
  if (in_ == nullptr) return Error::New("no request stream");
  auto req = detail::ReadRequest(*in_);
  if (!req) return req;
  // A request matching no route is still returned without error, with Route and PathParams not
  // filled in; the caller has to check.
  if (router_) {
    if (auto m = router_->Find(req->Path)) {
      req->Route = routes_[m->id];
      req->PathParams = std::move(m->vars);
    }
  }
  return req;
}

Error serverHTTP::SendResponse(const Response& resp) {
  if (out_ == nullptr) return Error::New("no response stream");
  // Keeps the status at exactly three digits, as the status line requires.
  if (resp.Status < 100 || resp.Status > 999) return Errorf("invalid status code %d", resp.Status);
  // A copy, because the id and content type are added below and `resp` is const.
  Headers h = resp.Headers;
  if (!resp.TransactionID.empty() || !h.Has(kRequestID)) h.SetKeyValue(kRequestID, resp.TransactionID);
  if (resp.Status == 200 && resp.Body && !resp.Body->empty() && !h.Has(kContentType))
    h.SetKeyValue(kContentType, DetectContentType(*resp.Body));

  std::string out;
  out.reserve(256 + (resp.Body ? resp.Body->size() : 0));
  std::string_view reason = StatusText(resp.Status);
  out += Sprintf("HTTP/1.1 %03d ", resp.Status);
  // Statuses without a standard phrase get a made-up one: 299 goes out as "HTTP/1.1 299 status
  // code 299".
  out += reason.empty() ? Sprintf("status code %d", resp.Status) : std::string(reason);
  out += "\r\nConnection: close\r\n";
  if (Error e = AppendHeaders(out, h, &ExcludedResponseHeader); e) return e;
  out += "\r\n";
  if (resp.Body) out += *resp.Body;
  // Head and body leave in one Write, after every check has passed, so a refused response puts
  // nothing on the stream.
  return out_->Write(out);
}

}  // namespace vmwp::protocol

// Beast's chunked-body parser (Boost before 1.86) asserts "n >= 5" on a path where three or four
// bytes are valid: the final chunk "0\r\n" seen, the rest of the message arriving in small pieces.
// The code after the assertion handles it (asks for more input); Beast has since corrected the
// assertion. That one is let through; every other assertion stops the program as usual.
namespace boost {

// Boost declares this handler and leaves its definition to the program. Returning from it resumes
// the code after the assertion, so the filter requires both the expression and the source file to
// match.
void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(file, "beast/http/impl/basic_parser.ipp") != nullptr) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

// The variant for assertions that carry a message; it has no exception and aborts each time.
void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
