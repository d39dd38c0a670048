// Direct keep-alive HTTP/1.1 connections over OpenSSL (the transport of requests no proxy
// applies to). See internal/http_direct.h; the pieces shared with the readiness-driven exchanges
// are in internal/http_wire.h.
#include "vsphere/internal/http_wire.h"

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
constexpr size_t kReadChunk = 32 << 10;
constexpr size_t kSpareBuffers = 16;

// --- Connections -----------------------------------------------------------------------------

struct Conn : TlsSocket {
  std::string key;     // "scheme://host:port|policy"
  Clock::time_point idleSince{};
  Duration waitSlice{0};  // the receive and send limit set on the socket

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    // The goodbye is one write with a short limit: the peer may be gone.
    if (ssl != nullptr && closeNotify) SetWaitSlice(std::chrono::milliseconds(100));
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
      reason = TransferFailure(receive, err, c.lastErrno);
      if (reason.empty()) {  // closed without a goodbye: the end of the stream
        done = 0;
        return Step::kOk;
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

bool StillOpen(Conn& c) { return detail::StillOpen(c.ssl, c.fd); }

}  // namespace

// --- The transport ---------------------------------------------------------------------------

struct DirectTransport::Impl {
  HttpOptions options;
  AnswerBudget* budget;  // never null

  std::mutex mu;                            // guards the members below
  std::vector<std::unique_ptr<Conn>> idle;  // oldest first
  TlsContexts tlsContexts;
  DnsCache dns;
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
  ~Impl() { idle.clear(); }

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
      TuneSocket(s, options.TcpKeepAlive);
      fd = s;
      return Step::kOk;
    }
    reason = Sprintf("cannot connect to %s port %s: %s", host, port, Errno(lastErr));
    return Step::kFailed;
  }

  Step Open(const Context& ctx, const HttpRequest& req, const std::string& key, Clock::time_point deadline,
            std::unique_ptr<Conn>& out, std::string& reason, std::string& fault) {
    const std::string host = req.URL.Hostname();
    const bool tls = req.URL.Scheme != "http";
    const std::string port = PortOf(req.URL);
    const auto connectDeadline = std::min(deadline, Clock::now() + options.ConnectTimeout);
    Resolved r;
    if (!dns.Resolve(host, port, r, reason)) return Step::kFailed;
    auto c = std::make_unique<Conn>();
    c->key = key;
    Step s = ConnectTcp(ctx, r, host, port, connectDeadline, c->fd, reason);
    if (s == Step::kTimedOut) reason = "connect timed out";
    if (s != Step::kOk) return s;
    if (tls) {
      const auto handshakeDeadline = std::min(deadline, Clock::now() + options.TLSHandshakeTimeout);
      c->SetWaitSlice(std::min<Duration>(kWaitSlice, handshakeDeadline - Clock::now()));
      SSL_CTX* sslCtx = tlsContexts.Get(req.Insecure);
      if (sslCtx == nullptr) {
        reason = "cannot set up TLS";
        return Step::kFailed;
      }
      c->ssl = SSL_new(sslCtx);
      SSL_CTX_free(sslCtx);  // the connection holds its own reference
      BIO* bio = c->ssl != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
      if (bio == nullptr) {
        reason = "cannot set up TLS";
        return Step::kFailed;
      }
      BIO_set_data(bio, static_cast<SocketEnd*>(c.get()));
      SSL_set_bio(c->ssl, bio, bio);
      SetPeerCheck(c->ssl, host, req.Insecure);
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
        reason = HandshakeFailure(c->ssl, err, c->lastErrno);
        fault = CertificateFault(c->ssl);
        return Step::kFailed;
      }
      c->closeNotify = true;
    }
    out = std::move(c);
    return Step::kOk;
  }

  // One exchange on `c`. `nothingReceived` tells, on failure, whether any of an answer came.
  Step Exchange(Conn& c, Buffers& b, const Context& ctx, const HttpRequest& req, Clock::time_point deadline,
                HttpResponse& resp, BodyTarget& target, bool& keep, bool& nothingReceived, std::string& reason) {
    keep = false;
    nothingReceived = true;
    c.SetWaitSlice(std::min<Duration>(kWaitSlice, deadline - Clock::now()));
    BuildRequest(req, options.UserAgent, b.tx);
    Step s = WriteAll(c, ctx, deadline, b.tx, reason);
    if (s != Step::kOk) return s;
    if (b.rx.size() < kReadChunk) b.rx.resize(kReadChunk);
    b.rxBegin = b.rxEnd = 0;
    auto nextCheck = Clock::now() + std::chrono::milliseconds(20);
    for (;;) {  // once per answer: interim 1xx answers come before the final one
      Parser p;
      PrepareParser(p, target, req);
      for (;;) {
        if (b.rxBegin < b.rxEnd) {
          boost::beast::error_code ec;
          size_t used = p.put(boost::asio::const_buffer(b.rx.data() + b.rxBegin, b.rxEnd - b.rxBegin), ec);
          b.rxBegin += used;
          if (ec == http::error::need_more) ec = {};
          if (ec) {
            reason = ParseFailure(ec, target);
            return Step::kFailed;
          }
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
              reason = ParseFailure(ec, target);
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
      TakeHead(p, resp);
      keep = msg.keep_alive() && !p.need_eof() && b.rxBegin == b.rxEnd;
      return Step::kOk;
    }
  }

};

DirectTransport::DirectTransport(const HttpOptions& options) : impl_(std::make_unique<Impl>(options)) {}
DirectTransport::~DirectTransport() = default;

Result<HttpResponse> DirectTransport::Do(const Context& ctx, const HttpRequest& req, Duration total,
                                         const std::string& url) {
  const auto deadline = Clock::now() + total;
  const std::string key = req.URL.Scheme + "://" + req.URL.Host + (req.Insecure ? "|insecure" : "|verified");
  std::string reason;
  std::string fault;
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
      s = impl_->Open(ctx, req, key, deadline, c, reason, fault);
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
  return RequestFailure(req, url, s, std::move(reason), std::move(fault));
}

}  // namespace vmwp::vsphere::detail
