// Internal: what every OpenSSL-based exchange shares, whether it blocks on its socket
// (http_direct.cpp) or is driven by descriptor readiness on the I/O core (async_direct.cpp): the
// socket BIO, the TLS context and peer check of the certificate policy, the request on the
// wire, the answer's parser and body bounds, name resolution, and the texts of failures.
//
// Certificate policy: a verified connection trusts the shared trust store (the system's roots
// plus SSL_CERT_FILE and SSL_CERT_DIR), accepts a trusted certificate that is not a root, and
// checks the server's name or address; `Insecure` skips both checks. TLS 1.2 at least.
#pragma once

// Boost's assertions go through the program's handler (common/protocol/http.cpp), which lets
// through one known-wrong assertion of Beast's chunked parser. Defined before any Boost header.
#ifndef BOOST_ENABLE_ASSERT_DEBUG_HANDLER
#define BOOST_ENABLE_ASSERT_DEBUG_HANDLER
#endif

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/error.h"
#include "vsphere/http.h"
#include "vsphere/internal/http_direct.h"

namespace vmwp::vsphere::detail {

// What one step of a request came to.
enum class Step { kOk, kCancelled, kTimedOut, kFailed };

// The socket under a TLS session: the BIO of SocketBioMethod() reads and writes `fd` (send with
// MSG_NOSIGNAL: a peer that has gone gives an error, not a signal) and keeps the errno of its
// last failed call for the error text. Blocking or not, as the descriptor is.
struct SocketEnd {
  int fd = -1;
  int lastErrno = 0;
};
BIO_METHOD* SocketBioMethod();  // BIO data: a SocketEnd*

// A connection's socket and TLS session (none for plain http). Closing it says goodbye to the
// server when the session is healthy (`closeNotify`), then frees the session and closes the
// socket.
struct TlsSocket : SocketEnd {
  SSL* ssl = nullptr;
  bool closeNotify = false;

  TlsSocket() = default;
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  ~TlsSocket();
};

// "connection closed" for 0, else the system's text of the error number.
std::string Errno(int e);
bool IsIpLiteral(const std::string& host);
std::string Base64(std::string_view in);
// The port of a URL's host part, or the scheme's default.
std::string PortOf(const Url& url);

// A new client TLS context: verifying against `store` (the caller's reference is taken), or
// verifying nothing when `store` is null. Null when out of memory.
SSL_CTX* NewTlsContext(X509_STORE* store);
// The TLS contexts of a transport, one per certificate policy; the verified one is made anew
// when the trust roots change (SSL_CERT_FILE, SSL_CERT_DIR). Thread-safe.
class TlsContexts {
 public:
  TlsContexts() = default;
  ~TlsContexts();
  TlsContexts(const TlsContexts&) = delete;
  TlsContexts& operator=(const TlsContexts&) = delete;
  // The context for a new connection; the caller owns one reference. Null when out of memory.
  SSL_CTX* Get(bool insecure);

 private:
  std::mutex mu_;  // guards the members below
  SSL_CTX* verified_ = nullptr;  // with verifiedStore_ as trust roots
  X509_STORE* verifiedStore_ = nullptr;
  SSL_CTX* unverified_ = nullptr;
};
// A connected TCP socket as every exchange wants it: no delay for small writes, keep-alive
// probes every `keep_alive`.
void TuneSocket(int fd, Duration keep_alive);
// Server name indication and, unless `insecure`, the check of the server's name or address.
void SetPeerCheck(SSL* ssl, const std::string& host, bool insecure);
// Why SSL_connect failed with `err` (the SSL_get_error code).
std::string HandshakeFailure(SSL* ssl, int err, int last_errno);
// The failure kind (kCert...) of a handshake that failed because the server's certificate did
// not pass verification, taken from OpenSSL's verify result; empty when it passed.
std::string CertificateFault(SSL* ssl);
// Why SSL_read_ex or SSL_write_ex failed with `err`; empty when it was the end of the stream
// (a receive that met a close without a goodbye).
std::string TransferFailure(bool receive, int err, int last_errno);
// Whether an idle connection is still usable: nothing may have arrived on it (a server that
// closes an idle connection sends an end of stream, or a TLS goodbye first).
bool StillOpen(SSL* ssl, int fd);

// Addresses of a host name, kept for a minute.
struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
  std::chrono::steady_clock::time_point until;
};
class DnsCache {
 public:
  // Blocks for a name (never for an address literal). False with `reason` on failure.
  bool Resolve(const std::string& host, const std::string& port, Resolved& out, std::string& reason);
  // The cached addresses when fresh.
  bool Cached(const std::string& host, const std::string& port, Resolved& out);

 private:
  std::mutex mu_;  // guards dns_
  std::map<std::string, Resolved> dns_;
};

// The request as written on the wire (request line, headers, body) into `tx`.
void BuildRequest(const HttpRequest& req, const std::string& user_agent, std::string& tx);

// Where the parser puts the body: bounded by the request's limit once decompressed and charged
// to the answer budget as it arrives, gzip and deflate content decoded as it arrives.
struct BodyTarget {
  BodySink sink;
  size_t max = kMaxAnswerBytes;
  size_t received = 0;
  AnswerBudget* budget = nullptr;
  AnswerBudget::Charge charge;
  bool tooLarge = false;
  bool overBudget = false;
  bool outOfMemory = false;
  std::string badEncoding;  // why the compressed body could not be read
  bool inflating = false;
  bool inflateDone = false;
  z_stream z{};
  // Where inflated bytes land before they are kept: made only for a compressed answer, so an
  // exchange in flight costs no 16 KiB it does not use.
  static constexpr size_t kInflateChunk = 16 << 10;
  std::unique_ptr<char[]> out;

  BodyTarget() = default;
  BodyTarget(const BodyTarget&) = delete;
  BodyTarget& operator=(const BodyTarget&) = delete;
  ~BodyTarget();

  void Begin(std::string_view encoding, const boost::optional<std::uint64_t>& length);
  bool Keep(const char* data, size_t n);
  bool Put(const char* data, size_t n);
  bool End();
};

// A Beast body type that hands the bytes to a BodyTarget as they are parsed.
struct TargetBody {
  struct value_type {
    BodyTarget* target = nullptr;
  };
  // Beast makes the reader together with the parser, before the header has arrived: the
  // target and the header are looked at once the body begins.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>& h, value_type& v)
        : value_(v), encoding_([&h] {
            auto e = h[boost::beast::http::field::content_encoding];
            return std::string_view(e.data(), e.size());
          }) {}
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec);
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b = *it;
        if (!value_.target->Put(static_cast<const char*>(b.data()), b.size())) {
          ec = boost::beast::http::error::body_limit;
          return n;
        }
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::beast::error_code& ec);

   private:
    value_type& value_;
    std::function<std::string_view()> encoding_;
  };
};

using Parser = boost::beast::http::response_parser<TargetBody>;

// Readies a parser for one answer into `target` (HEAD answers have no body).
void PrepareParser(Parser& p, BodyTarget& target, const HttpRequest& req);
// Status, reason and headers of a parsed answer into `resp`.
void TakeHead(const Parser& p, HttpResponse& resp);
// Why the parser refused the answer.
std::string ParseFailure(const boost::beast::error_code& ec, const BodyTarget& target);

// The error of a request that ended with `s` (not kOk): "METHOD "url": reason", cancellation
// wrapping ErrContextCanceled, timeouts saying so, the URL's credentials scrubbed from the reason.
// `fault`, when given, is the error's failure kind (a refused certificate).
Error RequestFailure(const HttpRequest& req, const std::string& url, Step s, std::string reason,
                     std::string fault = {});

}  // namespace vmwp::vsphere::detail
