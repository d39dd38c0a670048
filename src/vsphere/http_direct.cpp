// Direct keep-alive HTTP/1.1 connections over OpenSSL (the transport of requests no proxy
// applies to). See internal/http_direct.h.
//
// Boost's assertions here go through the program's handler (common/protocol/http.cpp), which
// lets through one known-wrong assertion of Beast's chunked parser. Defined before any Boost
// header is read.
#define BOOST_ENABLE_ASSERT_DEBUG_HANDLER
#include "vsphere/internal/http_direct.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/runtime/ascii.h"
#include "common/runtime/format.h"
#include "vsphere/internal/scrub.h"

namespace vmwp::vsphere::detail {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// --- Shared pieces ---------------------------------------------------------------------------

X509_STORE* SharedTrustStore() {
  static std::mutex mu;
  static std::string key;
  static X509_STORE* shared = nullptr;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  std::string k = std::string(file ? file : "") + '\n' + (dir ? dir : "");
  std::lock_guard<std::mutex> lk(mu);
  if (shared == nullptr || k != key) {
    X509_STORE* st = X509_STORE_new();
    if (st == nullptr) return nullptr;
    if (X509_STORE_load_path(st, X509_get_default_cert_dir()) != 1) ERR_clear_error();
    if (X509_STORE_load_file(st, X509_get_default_cert_file()) != 1) ERR_clear_error();
    if (file && *file && X509_STORE_load_file(st, file) != 1) ERR_clear_error();
    if (dir && *dir) {
      // OpenSSL lists several directories separated by ':'.
      std::string_view dirs(dir);
      while (!dirs.empty()) {
        auto sep = dirs.find(':');
        std::string one(dirs.substr(0, sep));
        if (!one.empty() && X509_STORE_load_path(st, one.c_str()) != 1) ERR_clear_error();
        if (sep == std::string_view::npos) break;
        dirs.remove_prefix(sep + 1);
      }
    }
    if (shared != nullptr) X509_STORE_free(shared);  // contexts that still use it hold references
    shared = st;
    key = k;
  }
  X509_STORE_up_ref(shared);
  return shared;
}

// Read at every request (a proxy set meanwhile takes effect at once), in one pass over the
// environment rather than one lookup per name.
bool ProxyInEnvironment() {
  static constexpr std::string_view kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                                "HTTP_PROXY",  "all_proxy",   "ALL_PROXY"};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char first = **e;
    if (first != 'h' && first != 'H' && first != 'a' && first != 'A') continue;
    const std::string_view entry(*e);
    for (std::string_view name : kNames) {
      if (entry.size() > name.size() + 1 && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
        return true;
    }
  }
  return false;
}

std::string HumanSize(size_t n) {
  if (n >= (size_t{1} << 20) && n % (size_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

namespace {

// How long one blocking socket operation may wait before the request looks at its context and
// its deadline again: the bound on how late a cancellation is noticed.
constexpr Duration kWaitSlice = std::chrono::milliseconds(250);
// A pooled connection idle for longer than this is checked for a close by the server before
// it is used (a connection in steady use is not: a failed reuse is retried anyway).
constexpr Duration kCheckIdleAfter = std::chrono::seconds(1);
constexpr Duration kDnsCacheFor = std::chrono::seconds(60);
constexpr size_t kReadChunk = 32 << 10;
constexpr size_t kSpareBuffers = 16;
constexpr uint32_t kHeaderLimit = 64 << 10;

std::string Errno(int e) { return e == 0 ? std::string("connection closed") : std::string(std::strerror(e)); }

// What one step of a request came to.
enum class Step { kOk, kCancelled, kTimedOut, kFailed };

// --- Connections -----------------------------------------------------------------------------

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;  // null for plain http
  std::string key;     // "scheme://host:port|policy"
  Clock::time_point idleSince{};
  Duration waitSlice{0};  // the receive and send limit set on the socket
  int lastErrno = 0;      // the errno of the last failed socket call
  bool closeNotify = false;  // the TLS session is healthy: say goodbye on close

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (ssl != nullptr) {
      if (closeNotify) {
        // One write with a short limit: the peer may be gone.
        SetWaitSlice(std::chrono::milliseconds(100));
        ERR_clear_error();
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);  // frees the BIO too
    }
    if (fd >= 0) ::close(fd);
    ERR_clear_error();
  }

  void SetWaitSlice(Duration d) {
    if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
    if (d == waitSlice || fd < 0) return;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    waitSlice = d;
  }

  // After a socket operation gave up for lack of progress within the wait slice: whether to try
  // again. The slice shrinks near the deadline so that the deadline is kept.
  Step AfterWait(const Context& ctx, Clock::time_point deadline) {
    if (ctx.Cancelled()) return Step::kCancelled;
    auto now = Clock::now();
    if (now >= deadline) return Step::kTimedOut;
    SetWaitSlice(std::min<Duration>(kWaitSlice, deadline - now));
    return Step::kOk;
  }
};

// The buffers of one exchange: the request as written, and the received bytes not parsed yet.
// They are lent to a request for its exchange (an answer's connection is kept only when nothing
// of it is left over), so an idle connection holds none: a pool holds as many as requests ran
// at once.
struct Buffers {
  std::string tx;
  std::string rx;  // rx[rxBegin, rxEnd): received, not parsed yet
  size_t rxBegin = 0, rxEnd = 0;
};

// A socket BIO of our own: send() with MSG_NOSIGNAL (a peer that has gone must give an error,
// not a signal), and errno kept for the error text.
int BioWrite(BIO* b, const char* data, int n) {
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t r = ::send(c->fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (r >= 0) return static_cast<int>(r);
  c->lastErrno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return -1;
}

int BioRead(BIO* b, char* data, int n) {
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t r = ::recv(c->fd, data, static_cast<size_t>(n), 0);
  if (r >= 0) {
    if (r == 0) c->lastErrno = 0;
    return static_cast<int>(r);
  }
  c->lastErrno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vmwp socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

enum class Direction { kReceive, kSend };

// One receive or send of at most `n` bytes, waiting in slices; `done` is what moved (a receive of
// 0: the end of the stream).
Step Move(Conn& c, Direction dir, const Context& ctx, Clock::time_point deadline, char* buf, size_t n, size_t& done,
          std::string& reason) {
  const bool receive = dir == Direction::kReceive;
  const char* what = receive ? "receive failed: " : "send failed: ";
  for (;;) {
    if (c.ssl != nullptr) {
      ERR_clear_error();
      size_t k = 0;
      int rc = receive ? SSL_read_ex(c.ssl, buf, n, &k) : SSL_write_ex(c.ssl, buf, n, &k);
      if (rc == 1) {
        done = k;
        return Step::kOk;
      }
      int err = SSL_get_error(c.ssl, rc);
      if (err == SSL_ERROR_ZERO_RETURN) {  // the peer's goodbye
        done = 0;
        return Step::kOk;
      }
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        Step s = c.AfterWait(ctx, deadline);
        if (s != Step::kOk) return s;
        continue;
      }
      c.closeNotify = false;
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (receive && c.lastErrno == 0) {  // closed without a goodbye: the end of the stream
          done = 0;
          return Step::kOk;
        }
        reason = what + Errno(c.lastErrno);
      } else {
        const char* r = ERR_reason_error_string(ERR_peek_last_error());
        reason = std::string(what) + (r ? r : "TLS error");
      }
      return Step::kFailed;
    }
    ssize_t r = receive ? ::recv(c.fd, buf, n, 0) : ::send(c.fd, buf, n, MSG_NOSIGNAL);
    if (r >= 0) {
      done = static_cast<size_t>(r);
      return Step::kOk;
    }
    c.lastErrno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      Step s = c.AfterWait(ctx, deadline);
      if (s != Step::kOk) return s;
      continue;
    }
    reason = what + Errno(c.lastErrno);
    return Step::kFailed;
  }
}

// Reads what has arrived (at least one byte); 0 at the end of the stream.
Step ReadSome(Conn& c, const Context& ctx, Clock::time_point deadline, char* buf, size_t cap, size_t& got,
              std::string& reason) {
  return Move(c, Direction::kReceive, ctx, deadline, buf, cap, got, reason);
}

Step WriteAll(Conn& c, const Context& ctx, Clock::time_point deadline, std::string& data, std::string& reason) {
  for (size_t off = 0; off < data.size();) {
    size_t sent = 0;
    Step s = Move(c, Direction::kSend, ctx, deadline, data.data() + off, data.size() - off, sent, reason);
    if (s != Step::kOk) return s;
    off += sent;
  }
  return Step::kOk;
}

// Whether an idle connection is still usable: nothing may have arrived on it (a server that
// closes an idle connection sends an end of stream, or a TLS goodbye first).
bool StillOpen(Conn& c) {
  if (c.ssl != nullptr && SSL_has_pending(c.ssl)) return false;
  char b;
  ssize_t r = ::recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// --- The answer's body -----------------------------------------------------------------------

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
  char out[16 << 10];

  BodyTarget() = default;
  BodyTarget(const BodyTarget&) = delete;
  BodyTarget& operator=(const BodyTarget&) = delete;
  ~BodyTarget() {
    if (inflating) inflateEnd(&z);
  }

  void Begin(std::string_view encoding, const boost::optional<std::uint64_t>& length) {
    if (EqualFold(encoding, "gzip") || EqualFold(encoding, "x-gzip") || EqualFold(encoding, "deflate")) {
      // 15 + 32: a zlib or gzip header, whichever the stream has.
      if (inflateInit2(&z, 15 + 32) == Z_OK) inflating = true;
      return;
    }
    if (length && *length > 0 && *length <= max && sink.body->empty()) sink.body->reserve(static_cast<size_t>(*length));
  }

  bool Keep(const char* data, size_t n) {
    if (n > max - received) {
      tooLarge = true;
      return false;
    }
    if (!charge.Add(n)) {
      overBudget = true;
      return false;
    }
    received += n;
    if (!sink.Append(data, n)) {
      outOfMemory = true;
      return false;
    }
    return true;
  }

  bool Put(const char* data, size_t n) {
    if (!inflating) return Keep(data, n);
    if (inflateDone) return true;  // anything after the end of the stream is ignored
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(n);
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof(out);
      int rc = inflate(&z, Z_NO_FLUSH);
      size_t produced = sizeof(out) - z.avail_out;
      if (produced > 0 && !Keep(out, produced)) return false;
      if (rc == Z_STREAM_END) {
        inflateDone = true;
        return true;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        badEncoding = z.msg ? z.msg : "invalid compressed data";
        return false;
      }
      if (z.avail_in == 0 && z.avail_out != 0) return true;
      if (rc == Z_BUF_ERROR && produced == 0) return true;
    }
  }

  bool End() {
    if (inflating && !inflateDone && received + z.total_in > 0) {
      badEncoding = "compressed answer ends early";
      return false;
    }
    sink.Finish();
    return true;
  }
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
    reader(http::header<isRequest, Fields>& h, value_type& v)
        : value_(v), encoding_([&h] {
            auto e = h[http::field::content_encoding];
            return std::string_view(e.data(), e.size());
          }) {}
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      value_.target->Begin(encoding_(), length);
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b = *it;
        if (!value_.target->Put(static_cast<const char*>(b.data()), b.size())) {
          ec = http::error::body_limit;
          return n;
        }
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::beast::error_code& ec) {
      if (value_.target->End()) {
        ec = {};
      } else {
        ec = http::error::body_limit;
      }
    }

   private:
    value_type& value_;
    std::function<std::string_view()> encoding_;
  };
};

using Parser = http::response_parser<TargetBody>;

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// --- The transport ---------------------------------------------------------------------------

struct DirectTransport::Impl {
  HttpOptions options;
  AnswerBudget* budget;  // never null

  std::mutex mu;                            // guards the members below
  std::vector<std::unique_ptr<Conn>> idle;  // oldest first
  SSL_CTX* verified = nullptr;              // with verifiedStore as trust roots
  X509_STORE* verifiedStore = nullptr;
  SSL_CTX* unverified = nullptr;
  struct Resolved {
    std::vector<sockaddr_storage> addrs;
    std::vector<socklen_t> lens;
    Clock::time_point until;
  };
  std::map<std::string, Resolved> dns;
  std::vector<std::unique_ptr<Buffers>> spare;  // buffers of exchanges that ended

  std::unique_ptr<Buffers> TakeBuffers() {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!spare.empty()) {
        std::unique_ptr<Buffers> b = std::move(spare.back());
        spare.pop_back();
        return b;
      }
    }
    return std::make_unique<Buffers>();
  }

  void GiveBuffers(std::unique_ptr<Buffers> b) {
    // What one large request or long header made grow is not kept.
    if (b->tx.capacity() > (256 << 10)) {
      b->tx.clear();
      b->tx.shrink_to_fit();
    }
    if (b->rx.size() > 4 * kReadChunk) {
      b->rx.clear();
      b->rx.shrink_to_fit();
    }
    std::lock_guard<std::mutex> lk(mu);
    if (spare.size() < kSpareBuffers) spare.push_back(std::move(b));
  }

  explicit Impl(const HttpOptions& o)
      : options(o), budget(o.Budget != nullptr ? o.Budget : &ProcessAnswerBudget()) {}
  ~Impl() {
    idle.clear();
    if (verified != nullptr) SSL_CTX_free(verified);
    if (unverified != nullptr) SSL_CTX_free(unverified);
  }

  static SSL_CTX* NewContext(X509_STORE* store) {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_read_ahead(c, 1);
    if (store != nullptr) {
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
      // A trusted certificate is trusted as it is, even when it is not a root (a server's own
      // certificate added to the trusted bundle), as libcurl does.
      X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(c), X509_V_FLAG_PARTIAL_CHAIN);
      SSL_CTX_set_cert_store(c, store);  // takes the reference
    } else {
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    }
    return c;
  }

  // The TLS context for a new connection; a new one when the trust roots changed. The caller
  // owns one reference.
  SSL_CTX* SslContext(bool insecure) {
    std::lock_guard<std::mutex> lk(mu);
    if (insecure) {
      if (unverified == nullptr) unverified = NewContext(nullptr);
      if (unverified != nullptr) SSL_CTX_up_ref(unverified);
      return unverified;
    }
    X509_STORE* store = SharedTrustStore();
    if (store == nullptr) return nullptr;
    if (verified == nullptr || store != verifiedStore) {
      SSL_CTX* c = NewContext(store);
      if (c == nullptr) return nullptr;
      if (verified != nullptr) SSL_CTX_free(verified);  // connections hold their own references
      verified = c;
      verifiedStore = store;
    } else {
      X509_STORE_free(store);
    }
    SSL_CTX_up_ref(verified);
    return verified;
  }

  std::unique_ptr<Conn> TakeIdle(const std::string& key) {
    std::vector<std::unique_ptr<Conn>> stale;
    std::unique_ptr<Conn> found;
    {
      std::lock_guard<std::mutex> lk(mu);
      // Oldest first: the connections idle for too long are at the front.
      const auto now = Clock::now();
      size_t expired = 0;
      while (expired < idle.size() && now - idle[expired]->idleSince > options.IdleConnTimeout) ++expired;
      for (size_t i = 0; i < expired; ++i) stale.push_back(std::move(idle[i]));
      idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(expired));
      for (size_t i = idle.size(); i-- > 0;) {  // the most recently used first
        if (idle[i]->key == key) {
          found = std::move(idle[i]);
          idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    if (found && Clock::now() - found->idleSince > kCheckIdleAfter && !StillOpen(*found)) {
      found->closeNotify = false;
      found.reset();
    }
    return found;
  }

  // Which idle connection a full pool lets go of to take one for `incoming`: the oldest of a
  // server that would still have another, else the oldest of all. Requests that ran at once
  // against one server leave several connections to it; letting those go first keeps one to
  // every server, which is what the next round of requests needs.
  size_t Victim(const std::string& incoming) const {
    std::unordered_map<std::string_view, size_t> count;
    count.reserve(idle.size() + 1);
    for (const auto& x : idle) ++count[x->key];
    ++count[incoming];
    for (size_t i = 0; i < idle.size(); ++i) {
      if (count[idle[i]->key] > 1) return i;
    }
    return 0;
  }

  void GiveBack(std::unique_ptr<Conn> c) {
    c->idleSince = Clock::now();
    std::unique_ptr<Conn> dropped;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (idle.size() >= std::max<size_t>(options.MaxIdleConns, 1)) {
        const size_t victim = Victim(c->key);
        dropped = std::move(idle[victim]);
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(victim));
      }
      idle.push_back(std::move(c));
    }
  }

  Step Resolve(const std::string& host, const std::string& port, Resolved& out, std::string& reason) {
    const std::string key = host + ' ' + port;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = dns.find(key);
      if (it != dns.end() && Clock::now() < it->second.until) {
        out = it->second;
        return Step::kOk;
      }
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = IsIpLiteral(host) ? AI_NUMERICHOST : 0;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      reason = Sprintf("cannot resolve host name %q: %s", host, rc == EAI_SYSTEM ? Errno(errno) : gai_strerror(rc));
      return Step::kFailed;
    }
    out = Resolved{};
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
      out.addrs.push_back(ss);
      out.lens.push_back(a->ai_addrlen);
    }
    ::freeaddrinfo(res);
    if (out.addrs.empty()) {
      reason = Sprintf("cannot resolve host name %q: no address", host);
      return Step::kFailed;
    }
    out.until = Clock::now() + kDnsCacheFor;
    std::lock_guard<std::mutex> lk(mu);
    if (dns.size() > 1000) dns.clear();
    dns[key] = out;
    return Step::kOk;
  }

  // Opens a TCP connection to one of `addrs`, in order, within `deadline`.
  Step ConnectTcp(const Context& ctx, const Resolved& r, const std::string& host, const std::string& port,
                  Clock::time_point deadline, int& fd, std::string& reason) {
    int lastErr = 0;
    for (size_t i = 0; i < r.addrs.size(); ++i) {
      const auto* sa = reinterpret_cast<const sockaddr*>(&r.addrs[i]);
      int s = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s < 0) {
        lastErr = errno;
        continue;
      }
      int rc = ::connect(s, sa, r.lens[i]);
      if (rc != 0 && errno == EINPROGRESS) {
        for (;;) {
          if (ctx.Cancelled()) {
            ::close(s);
            return Step::kCancelled;
          }
          auto now = Clock::now();
          if (now >= deadline) {
            ::close(s);
            return Step::kTimedOut;
          }
          auto wait = std::min<Duration>(kWaitSlice, deadline - now);
          pollfd p{s, POLLOUT, 0};
          int pr = ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1);
          if (pr > 0) break;
          if (pr < 0 && errno != EINTR) break;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        rc = err == 0 ? 0 : -1;
        errno = err;
      }
      if (rc != 0) {
        lastErr = errno;
        ::close(s);
        continue;
      }
      // Blocking from now on: waits are bounded by the socket's receive and send limits.
      int flags = ::fcntl(s, F_GETFL);
      if (flags >= 0) ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
      int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
      const auto keepAlive = std::chrono::duration_cast<std::chrono::seconds>(options.TcpKeepAlive).count();
      int idleSecs = static_cast<int>(std::max<long long>(1, keepAlive));
      ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idleSecs, sizeof(idleSecs));
      ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &idleSecs, sizeof(idleSecs));
      fd = s;
      return Step::kOk;
    }
    reason = Sprintf("cannot connect to %s port %s: %s", host, port, Errno(lastErr));
    return Step::kFailed;
  }

  Step Open(const Context& ctx, const HttpRequest& req, const std::string& key, Clock::time_point deadline,
            std::unique_ptr<Conn>& out, std::string& reason) {
    const std::string host = req.URL.Hostname();
    const bool tls = req.URL.Scheme != "http";
    std::string port;
    {
      const std::string& hp = req.URL.Host;
      auto colon = hp.rfind(':');
      auto bracket = hp.rfind(']');
      if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) port = hp.substr(colon + 1);
      if (port.empty()) port = tls ? "443" : "80";
    }
    const auto connectDeadline = std::min(deadline, Clock::now() + options.ConnectTimeout);
    Resolved r;
    Step s = Resolve(host, port, r, reason);
    if (s != Step::kOk) return s;
    auto c = std::make_unique<Conn>();
    c->key = key;
    s = ConnectTcp(ctx, r, host, port, connectDeadline, c->fd, reason);
    if (s == Step::kTimedOut) reason = "connect timed out";
    if (s != Step::kOk) return s;
    if (tls) {
      const auto handshakeDeadline = std::min(deadline, Clock::now() + options.TLSHandshakeTimeout);
      c->SetWaitSlice(std::min<Duration>(kWaitSlice, handshakeDeadline - Clock::now()));
      SSL_CTX* sslCtx = SslContext(req.Insecure);
      if (sslCtx == nullptr) {
        reason = "cannot set up TLS";
        return Step::kFailed;
      }
      c->ssl = SSL_new(sslCtx);
      SSL_CTX_free(sslCtx);  // the connection holds its own reference
      BIO* bio = c->ssl != nullptr ? BIO_new(SocketMethod()) : nullptr;
      if (bio == nullptr) {
        reason = "cannot set up TLS";
        return Step::kFailed;
      }
      BIO_set_data(bio, c.get());
      SSL_set_bio(c->ssl, bio, bio);
      const bool ip = IsIpLiteral(host);
      if (!ip) SSL_set_tlsext_host_name(c->ssl, host.c_str());
      if (!req.Insecure) {
        X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl);
        if (ip) {
          X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
          X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
          SSL_set1_host(c->ssl, host.c_str());
        }
      }
      for (;;) {
        ERR_clear_error();
        int rc = SSL_connect(c->ssl);
        if (rc == 1) break;
        int err = SSL_get_error(c->ssl, rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          s = c->AfterWait(ctx, handshakeDeadline);
          if (s == Step::kTimedOut) reason = "TLS handshake timed out";
          if (s != Step::kOk) return s;
          continue;
        }
        long verify = SSL_get_verify_result(c->ssl);
        if (verify != X509_V_OK) {
          reason = std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verify);
        } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          reason = "TLS handshake failed: " + Errno(c->lastErrno);
        } else {
          const char* why = ERR_reason_error_string(ERR_peek_last_error());
          reason = std::string("TLS handshake failed: ") + (why ? why : "unknown error");
        }
        return Step::kFailed;
      }
      c->closeNotify = true;
    }
    out = std::move(c);
    return Step::kOk;
  }

  void BuildRequest(const HttpRequest& req, std::string& tx) {
    auto has = [&](std::string_view name) {
      for (const auto& [k, v] : req.Headers) {
        if (EqualFold(k, name)) return true;
      }
      return false;
    };
    tx.clear();
    tx.reserve(512 + req.Body.size());
    tx += req.Method;
    tx += ' ';
    tx += req.URL.Path.empty() ? "/" : req.URL.Path;
    if (!req.URL.Query.empty()) {
      tx += '?';
      tx += req.URL.Query;
    }
    tx += " HTTP/1.1\r\n";
    if (!has("Host")) tx += "Host: " + req.URL.Host + "\r\n";
    if (!has("User-Agent")) tx += "User-Agent: " + options.UserAgent + "\r\n";
    if (!has("Accept")) tx += "Accept: */*\r\n";
    if (!has("Accept-Encoding")) tx += "Accept-Encoding: gzip\r\n";
    if (req.URL.HasUserInfo && !has("Authorization")) {
      tx += "Authorization: Basic " + Base64(req.URL.User + ":" + req.URL.Password) + "\r\n";
    }
    if ((req.Method == "POST" || !req.Body.empty()) && !has("Content-Length")) {
      tx += "Content-Length: " + std::to_string(req.Body.size()) + "\r\n";
    }
    for (const auto& [k, v] : req.Headers) {
      tx += k;
      tx += ": ";
      tx += v;
      tx += "\r\n";
    }
    tx += "\r\n";
    tx += req.Body;
  }

  // One exchange on `c`. `nothingReceived` tells, on failure, whether any of an answer came.
  Step Exchange(Conn& c, Buffers& b, const Context& ctx, const HttpRequest& req, Clock::time_point deadline,
                HttpResponse& resp, BodyTarget& target, bool& keep, bool& nothingReceived, std::string& reason) {
    keep = false;
    nothingReceived = true;
    c.SetWaitSlice(std::min<Duration>(kWaitSlice, deadline - Clock::now()));
    BuildRequest(req, b.tx);
    Step s = WriteAll(c, ctx, deadline, b.tx, reason);
    if (s != Step::kOk) return s;
    if (b.rx.size() < kReadChunk) b.rx.resize(kReadChunk);
    b.rxBegin = b.rxEnd = 0;
    auto nextCheck = Clock::now() + std::chrono::milliseconds(20);
    for (;;) {  // once per answer: interim 1xx answers come before the final one
      Parser p;
      p.eager(true);
      p.header_limit(kHeaderLimit);
      // No bound on the wire (the target bounds the decoded body). Not boost::none: Boost 1.74
      // compares a length with an empty limit as larger.
      p.body_limit(std::numeric_limits<std::uint64_t>::max());
      p.get().body().target = &target;
      if (req.Method == "HEAD") p.skip(true);
      for (;;) {
        if (b.rxBegin < b.rxEnd) {
          boost::beast::error_code ec;
          size_t used = p.put(boost::asio::const_buffer(b.rx.data() + b.rxBegin, b.rxEnd - b.rxBegin), ec);
          b.rxBegin += used;
          if (ec == http::error::need_more) ec = {};
          if (ec) return ParseFailure(ec, target, reason);
          if (p.is_done()) break;
        }
        if (b.rxBegin == b.rxEnd) {
          b.rxBegin = b.rxEnd = 0;
        } else if (b.rxEnd == b.rx.size()) {
          // An unfinished header fills the buffer: move it to the front, or make room.
          if (b.rxBegin > 0) {
            std::memmove(b.rx.data(), b.rx.data() + b.rxBegin, b.rxEnd - b.rxBegin);
            b.rxEnd -= b.rxBegin;
            b.rxBegin = 0;
          } else {
            b.rx.resize(b.rx.size() * 2);
          }
        }
        size_t got = 0;
        s = ReadSome(c, ctx, deadline, b.rx.data() + b.rxEnd, b.rx.size() - b.rxEnd, got, reason);
        if (s != Step::kOk) return s;
        if (got == 0) {
          if (nothingReceived) {
            reason = "the server closed the connection without answering";
            return Step::kFailed;
          }
          boost::beast::error_code ec;
          p.put_eof(ec);
          if (ec || !p.is_done()) {
            if (ec && ec != http::error::partial_message) {
              return ParseFailure(ec, target, reason);
            } else {
              reason = "the connection closed before the answer was complete";
            }
            return Step::kFailed;
          }
          break;
        }
        nothingReceived = false;
        b.rxEnd += got;
        auto now = Clock::now();
        if (now >= nextCheck) {
          if (ctx.Cancelled()) return Step::kCancelled;
          if (now >= deadline) return Step::kTimedOut;
          nextCheck = now + std::chrono::milliseconds(20);
        }
      }
      const auto& msg = p.get();
      const int code = msg.result_int();
      if (code >= 100 && code < 200 && code != 101) continue;  // interim: the real answer follows
      resp.StatusCode = code;
      std::string why(msg.reason());
      if (why.empty()) why = std::string(StatusText(code));
      resp.Status = std::to_string(code);
      if (!why.empty()) resp.Status += " " + why;
      resp.Headers.clear();
      for (const auto& f : msg) resp.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      keep = msg.keep_alive() && !p.need_eof() && b.rxBegin == b.rxEnd;
      return Step::kOk;
    }
  }

  static Step ParseFailure(const boost::beast::error_code& ec, const BodyTarget& target, std::string& reason) {
    if (target.tooLarge) {
      reason = Sprintf("answer larger than %s after decompression", HumanSize(target.max));
    } else if (target.overBudget) {
      reason = AnswerBudget::ExhaustedReason(*target.budget);
    } else if (target.outOfMemory) {
      reason = "no memory for the answer";
    } else if (!target.badEncoding.empty()) {
      reason = "cannot decompress the answer: " + target.badEncoding;
    } else {
      reason = "malformed HTTP answer (" + ec.message() + ")";
    }
    return Step::kFailed;
  }
};

DirectTransport::DirectTransport(const HttpOptions& options) : impl_(std::make_unique<Impl>(options)) {}
DirectTransport::~DirectTransport() = default;

Result<HttpResponse> DirectTransport::Do(const Context& ctx, const HttpRequest& req, Duration total,
                                         const std::string& url) {
  const auto deadline = Clock::now() + total;
  const std::string key = req.URL.Scheme + "://" + req.URL.Host + (req.Insecure ? "|insecure" : "|verified");
  std::string reason;
  Step s = Step::kFailed;
  struct Lent {
    Impl& impl;
    std::unique_ptr<Buffers> b;
    ~Lent() { impl.GiveBuffers(std::move(b)); }
  } lent{*impl_, impl_->TakeBuffers()};
  for (int attempt = 0; attempt < 2; ++attempt) {
    reason.clear();
    std::unique_ptr<Conn> c = attempt == 0 ? impl_->TakeIdle(key) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      s = impl_->Open(ctx, req, key, deadline, c, reason);
      if (s != Step::kOk) break;
    }
    HttpResponse resp;
    BodyTarget target;
    target.max = req.MaxBody;
    target.budget = impl_->budget;
    target.charge = impl_->budget->Open();
    target.sink.body = &resp.Body;
    bool keep = false, nothingReceived = true;
    s = impl_->Exchange(*c, *lent.b, ctx, req, deadline, resp, target, keep, nothingReceived, reason);
    if (s == Step::kOk) {
      if (keep) impl_->GiveBack(std::move(c));
      resp.Held = std::make_shared<AnswerBudget::Charge>(std::move(target.charge));
      return resp;
    }
    c->closeNotify = false;
    // A kept connection the server closed meanwhile: once more on a new one.
    if (!(s == Step::kFailed && reused && nothingReceived)) break;
  }
  if (s == Step::kCancelled) return Wrap(ErrContextCanceled, Sprintf("%s %q", req.Method, url));
  if (s == Step::kTimedOut && reason.empty()) reason = "request timed out";
  if (s == Step::kTimedOut && reason.find("timed out") == std::string::npos) reason = "request timed out (" + reason + ")";
  if (req.URL.HasUserInfo) Scrubber(req.URL.User, req.URL.Password).Apply(reason);
  return Error::New(Sprintf("%s %q: %s", req.Method, url, reason));
}

}  // namespace vmwp::vsphere::detail
