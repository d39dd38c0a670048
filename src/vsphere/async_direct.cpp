// Readiness-driven HTTPS exchanges on the I/O core (POSIX). See async_http.h.
//
// Every exchange lives on the I/O thread: it is started there (posted from the caller's
// thread), moved on by the readiness of its socket, by its deadline timer and by its context's
// cancellation (both posted), and ended there with its callback. Only a host-name lookup blocks;
// it runs on a worker of the pool and posts its result back. Nothing here takes a lock but the
// name cache's and the core's own.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "common/runtime/format.h"
#include "vsphere/internal/async_direct.h"
#include "vsphere/internal/http_wire.h"

namespace vmwp::vsphere::detail {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// A kept connection idle for longer than this is checked for a close by the server first.
constexpr Duration kCheckIdleAfter = std::chrono::seconds(1);
constexpr size_t kFirstRead = 4 << 10;
constexpr size_t kReadChunk = 32 << 10;
// Bytes one readiness callback reads before it lets the other exchanges have the I/O thread.
constexpr size_t kReadPerTurn = 256 << 10;

enum class Phase { kWaiting, kResolving, kConnecting, kHandshake, kSending, kReceiving };

// The socket is non-blocking: the goodbye of a closing connection is one try.
struct Conn : TlsSocket {
  std::string key;
  reactor::WatchId watch = 0;
  Clock::time_point idleSince{};
};

struct Exchange {
  uint64_t id = 0;
  Context ctx;
  CancelHook onCancel;
  HttpRequest req;
  std::string url;  // redacted, for error texts
  HttpCallback done;
  std::string key;  // the server and policy of its connections
  Clock::time_point deadline;
  Clock::time_point phaseDeadline;  // connect or handshake limit, else the deadline
  reactor::TimerId timer = 0;
  Phase phase = Phase::kWaiting;

  std::unique_ptr<Conn> conn;
  bool reused = false;
  int attempt = 0;
  Resolved addrs;
  size_t nextAddr = 0;
  int connectErrno = 0;

  std::string tx;
  size_t txOff = 0;
  std::string rx;  // rx[rxBegin, rxEnd): received, not parsed yet
  size_t rxBegin = 0, rxEnd = 0;
  bool nothingReceived = true;
  HttpResponse resp;
  BodyTarget target;
  std::unique_ptr<Parser> parser;
};

struct Server {
  std::vector<std::unique_ptr<Conn>> idle;  // oldest first
  size_t open = 0;                           // connections owned: in use, being made, or idle
  std::deque<uint64_t> waiting;              // exchanges waiting for a connection, in order
};

class Engine final : public AsyncDirect {
 public:
  Engine(reactor::Reactor& reactor, const HttpOptions& options, size_t per_server)
      : options_(options),
        budget_(options.Budget != nullptr ? options.Budget : &ProcessAnswerBudget()),
        perServer_(std::max<size_t>(per_server, 1)),
        scope_(reactor) {}
  ~Engine() override { Stop(); }

  bool Takes() const override { return !(options_.ProxyFromEnvironment && ProxyInEnvironment()); }

  void Start(const Context& ctx, HttpRequest req, Duration total, std::string url, HttpCallback done) override {
    auto ex = std::make_unique<Exchange>();
    ex->ctx = ctx;
    ex->req = std::move(req);
    ex->url = std::move(url);
    ex->done = std::move(done);
    ex->deadline = Clock::now() + total;
    ex->phaseDeadline = ex->deadline;
    ex->key = ex->req.URL.Scheme + "://" + ex->req.URL.Host + (ex->req.Insecure ? "|insecure" : "|verified");
    // The exchange travels to the I/O thread inside the task; a refused task ends it here.
    auto holder = std::make_shared<std::unique_ptr<Exchange>>(std::move(ex));
    if (!scope_.Post([this, holder] { Begin(std::move(*holder)); })) {
      Exchange& e = **holder;
      Deliver(e.done, RequestFailure(e.req, e.url, Step::kCancelled, {}));
    }
  }

  void Stop() override {
    // Ends everything on the I/O thread; when the core has stopped already, here.
    auto [done, markDone] = WithCancel(Context::Background());
    if (scope_.Post([this, markDone = markDone] {
          EndAll();
          markDone();
        })) {
      done.Wait();
    } else {
      EndAll();
    }
    scope_.Close();
  }

  AsyncHttpsClient::Stats Counters() const override {
    AsyncHttpsClient::Stats s;
    s.exchanges = exchanges_.load();
    s.handshakes = handshakes_.load();
    s.connects = connects_.load();
    return s;
  }

 private:
  // --- life of an exchange -------------------------------------------------------------------

  void Begin(std::unique_ptr<Exchange> owned) {
    Exchange& ex = *owned;
    ex.id = nextId_++;
    live_.emplace(ex.id, std::move(owned));
    if (stopped_ || ex.ctx.Cancelled()) {
      Fail(ex, Step::kCancelled, {});
      return;
    }
    const uint64_t id = ex.id;
    ex.onCancel = CancelHook(ex.ctx, [this, id] { scope_.Post([this, id] { Abort(id, Step::kCancelled); }); });
    ArmTimer(ex);
    Acquire(ex);
  }

  Exchange* Find(uint64_t id) {
    auto it = live_.find(id);
    return it == live_.end() ? nullptr : it->second.get();
  }

  void ArmTimer(Exchange& ex) {
    scope_.CancelTimer(ex.timer);
    const auto until = std::min(ex.deadline, ex.phaseDeadline);
    const uint64_t id = ex.id;
    ex.timer = scope_.After(Duration(until - Clock::now()), [this, id] { Abort(id, Step::kTimedOut); });
  }

  void Abort(uint64_t id, Step s) {
    Exchange* ex = Find(id);
    if (ex == nullptr) return;
    std::string reason;
    if (s == Step::kTimedOut) {
      if (Clock::now() < ex->deadline && Clock::now() < ex->phaseDeadline) {
        ArmTimer(*ex);  // fired early (a phase changed meanwhile)
        return;
      }
      switch (ex->phase) {
        case Phase::kWaiting: reason = "waiting for a free connection to the server"; break;
        case Phase::kResolving:
        case Phase::kConnecting: reason = "connect timed out"; break;
        case Phase::kHandshake: reason = "TLS handshake timed out"; break;
        default: break;
      }
    }
    Fail(*ex, s, std::move(reason));
  }

  // A connection for `ex`: a kept one, a new one, or a place in the server's queue.
  void Acquire(Exchange& ex) {
    Server& srv = servers_[ex.key];
    while (!srv.idle.empty()) {
      std::unique_ptr<Conn> c = std::move(srv.idle.back());  // the most recently used
      srv.idle.pop_back();
      const auto idleFor = Clock::now() - c->idleSince;
      if (idleFor > options_.IdleConnTimeout || (idleFor > kCheckIdleAfter && !StillOpen(c->ssl, c->fd))) {
        c->closeNotify = false;
        Drop(srv, std::move(c));
        continue;
      }
      ex.conn = std::move(c);
      ex.reused = true;
      Send(ex);
      return;
    }
    if (srv.open >= perServer_) {
      ex.phase = Phase::kWaiting;
      srv.waiting.push_back(ex.id);
      return;
    }
    ++srv.open;
    Open(ex);
  }

  // Gives a connection that ended (or a freed place) to the next exchange waiting for the
  // server.
  // The server is looked up anew after each one: an exchange that fails at once ends its
  // server's entry, and with it the entry that was looked up before.
  void Next(const std::string& key) {
    for (;;) {
      auto it = servers_.find(key);
      if (it == servers_.end()) return;
      Server& srv = it->second;
      if (srv.waiting.empty() || (srv.idle.empty() && srv.open >= perServer_)) {
        if (srv.open == 0 && srv.waiting.empty()) servers_.erase(it);
        return;
      }
      const uint64_t id = srv.waiting.front();
      srv.waiting.pop_front();
      if (Exchange* ex = Find(id)) Acquire(*ex);
    }
  }

  void Drop(Server& srv, std::unique_ptr<Conn> c) {
    if (c->watch != 0) scope_.Unwatch(c->watch);
    c.reset();
    --srv.open;
  }

  // --- connecting ----------------------------------------------------------------------------

  void Open(Exchange& ex) {
    ex.phase = Phase::kResolving;
    ex.phaseDeadline = std::min(ex.deadline, Clock::now() + options_.ConnectTimeout);
    ArmTimer(ex);
    const std::string host = ex.req.URL.Hostname();
    const std::string port = PortOf(ex.req.URL);
    std::string reason;
    if (IsIpLiteral(host) || dns_.Cached(host, port, ex.addrs)) {
      if (!dns_.Resolve(host, port, ex.addrs, reason)) {
        Fail(ex, Step::kFailed, std::move(reason));
        return;
      }
      Connect(ex, 0);
      return;
    }
    // A name lookup blocks: on a worker, its result posted back.
    const uint64_t id = ex.id;
    scope_.Run([this, id, host, port] {
      auto r = std::make_shared<Resolved>();
      auto why = std::make_shared<std::string>();
      const bool ok = dns_.Resolve(host, port, *r, *why);
      scope_.Post([this, id, ok, r, why] {
        Exchange* e = Find(id);
        if (e == nullptr) return;
        if (!ok) {
          Fail(*e, Step::kFailed, std::move(*why));
          return;
        }
        e->addrs = std::move(*r);
        Connect(*e, 0);
      });
    });
  }

  // Tries the addresses from `i` on, in order.
  void Connect(Exchange& ex, size_t i) {
    ex.phase = Phase::kConnecting;
    const std::string host = ex.req.URL.Hostname();
    for (; i < ex.addrs.addrs.size(); ++i) {
      const auto* sa = reinterpret_cast<const sockaddr*>(&ex.addrs.addrs[i]);
      int s = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s < 0) {
        ex.connectErrno = errno;
        continue;
      }
      auto c = std::make_unique<Conn>();
      c->fd = s;
      c->key = ex.key;
      ++connects_;
      int rc = ::connect(s, sa, ex.addrs.lens[i]);
      if (rc != 0 && errno != EINPROGRESS) {
        ex.connectErrno = errno;
        continue;  // `c` closes the socket
      }
      ex.conn = std::move(c);
      ex.nextAddr = i + 1;
      const uint64_t id = ex.id;
      ex.conn->watch = scope_.Watch(s, reactor::kWritable, [this, id](uint32_t ready) { OnReady(id, ready); });
      if (ex.conn->watch == 0) {
        Fail(ex, Step::kFailed, "cannot watch the connection");
        return;
      }
      if (rc == 0) Connected(ex);
      return;
    }
    Fail(ex, Step::kFailed,
         Sprintf("cannot connect to %s port %s: %s", host, PortOf(ex.req.URL), Errno(ex.connectErrno)));
  }

  void ConnectDone(Exchange& ex) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(ex.conn->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == EINPROGRESS) return;  // not yet
    if (err != 0) {
      ex.connectErrno = err;
      scope_.Unwatch(ex.conn->watch);
      ex.conn.reset();
      Connect(ex, ex.nextAddr);
      return;
    }
    Connected(ex);
  }

  void Connected(Exchange& ex) {
    Conn& c = *ex.conn;
    TuneSocket(c.fd, options_.TcpKeepAlive);
    if (ex.req.URL.Scheme == "http") {
      Send(ex);
      return;
    }
    ex.phase = Phase::kHandshake;
    ex.phaseDeadline = std::min(ex.deadline, Clock::now() + options_.TLSHandshakeTimeout);
    ArmTimer(ex);
    SSL_CTX* sslCtx = tls_.Get(ex.req.Insecure);
    if (sslCtx != nullptr) {
      c.ssl = SSL_new(sslCtx);
      SSL_CTX_free(sslCtx);  // the connection holds its own reference
    }
    BIO* bio = c.ssl != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
    if (bio == nullptr) {
      Fail(ex, Step::kFailed, "cannot set up TLS");
      return;
    }
    BIO_set_data(bio, static_cast<SocketEnd*>(&c));
    SSL_set_bio(c.ssl, bio, bio);
    SetPeerCheck(c.ssl, ex.req.URL.Hostname(), ex.req.Insecure);
    Handshake(ex);
  }

  void Handshake(Exchange& ex) {
    Conn& c = *ex.conn;
    ERR_clear_error();
    int rc = SSL_connect(c.ssl);
    if (rc == 1) {
      ++handshakes_;
      c.closeNotify = true;
      Send(ex);
      return;
    }
    int err = SSL_get_error(c.ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      scope_.Rearm(c.watch, err == SSL_ERROR_WANT_READ ? reactor::kReadable : reactor::kWritable);
      return;
    }
    Fail(ex, Step::kFailed, HandshakeFailure(c.ssl, err, c.lastErrno), CertificateFault(c.ssl));
  }

  // --- the exchange --------------------------------------------------------------------------

  void Send(Exchange& ex) {
    ex.phase = Phase::kSending;
    ex.phaseDeadline = ex.deadline;
    ArmTimer(ex);
    if (ex.conn->watch == 0) {  // a kept connection is not watched while idle
      const uint64_t id = ex.id;
      ex.conn->watch = scope_.Watch(ex.conn->fd, reactor::kWritable, [this, id](uint32_t ready) { OnReady(id, ready); });
      if (ex.conn->watch == 0) {
        Fail(ex, Step::kFailed, "cannot watch the connection");
        return;
      }
    }
    BuildRequest(ex.req, options_.UserAgent, ex.tx);
    ex.txOff = 0;
    ex.rxBegin = ex.rxEnd = 0;
    ex.nothingReceived = true;
    Write(ex);
  }

  void Write(Exchange& ex) {
    Conn& c = *ex.conn;
    while (ex.txOff < ex.tx.size()) {
      const char* p = ex.tx.data() + ex.txOff;
      const size_t n = ex.tx.size() - ex.txOff;
      if (c.ssl != nullptr) {
        ERR_clear_error();
        size_t k = 0;
        int rc = SSL_write_ex(c.ssl, p, n, &k);
        if (rc == 1) {
          ex.txOff += k;
          continue;
        }
        int err = SSL_get_error(c.ssl, rc);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
          scope_.Rearm(c.watch, err == SSL_ERROR_WANT_READ ? reactor::kReadable : reactor::kWritable);
          return;
        }
        c.closeNotify = false;
        Fail(ex, Step::kFailed, TransferFailure(false, err, c.lastErrno));
        return;
      }
      ssize_t r = ::send(c.fd, p, n, MSG_NOSIGNAL);
      if (r >= 0) {
        ex.txOff += static_cast<size_t>(r);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        scope_.Rearm(c.watch, reactor::kWritable);
        return;
      }
      Fail(ex, Step::kFailed, "send failed: " + Errno(errno));
      return;
    }
    // Sent: the request's bytes are not needed any more.
    std::string().swap(ex.tx);
    ex.phase = Phase::kReceiving;
    ex.parser.reset();
    NewParser(ex);
    scope_.Rearm(c.watch, reactor::kReadable);
    Read(ex);
  }

  void NewParser(Exchange& ex) {
    ex.parser = std::make_unique<Parser>();
    ex.target.max = ex.req.MaxBody;
    ex.target.budget = budget_;
    ex.target.charge = budget_->Open();
    ex.target.sink.body = &ex.resp.Body;
    PrepareParser(*ex.parser, ex.target, ex.req);
  }

  // Reads and parses what has arrived. Ends the exchange, or waits for the socket again.
  void Read(Exchange& ex) {
    Conn& c = *ex.conn;
    size_t turn = 0;
    bool filled = false;  // the last read took all the room there was
    for (;;) {
      // Parse what is buffered.
      while (ex.rxBegin < ex.rxEnd) {
        boost::beast::error_code ec;
        size_t used = ex.parser->put(boost::asio::const_buffer(ex.rx.data() + ex.rxBegin, ex.rxEnd - ex.rxBegin), ec);
        ex.rxBegin += used;
        if (ec == http::error::need_more) break;
        if (ec) {
          c.closeNotify = false;
          Fail(ex, Step::kFailed, ParseFailure(ec, ex.target));
          return;
        }
        if (ex.parser->is_done()) {
          if (Answered(ex)) return;
          continue;  // an interim answer: the real one follows
        }
        if (used == 0) break;
      }
      if (ex.rxBegin == ex.rxEnd) {
        ex.rxBegin = ex.rxEnd = 0;
      } else if (ex.rxBegin > 0) {
        std::memmove(ex.rx.data(), ex.rx.data() + ex.rxBegin, ex.rxEnd - ex.rxBegin);
        ex.rxEnd -= ex.rxBegin;
        ex.rxBegin = 0;
      }
      // The buffer starts small (most answers are), grows to a chunk while the reads fill it,
      // and beyond only for a header (or chunk line) that does not fit.
      if (ex.rx.size() < kFirstRead) {
        ex.rx.resize(kFirstRead);
      } else if (ex.rxEnd == ex.rx.size() || (filled && ex.rx.size() < kReadChunk)) {
        ex.rx.resize(ex.rx.size() * 2);
      }
      if (turn >= kReadPerTurn) {
        // Others' turn; TLS may hold decrypted bytes the socket will not announce again.
        const uint64_t id = ex.id;
        scope_.Post([this, id] {
          if (Exchange* e = Find(id)) Read(*e);
        });
        return;
      }
      size_t got = 0;
      bool eof = false;
      if (c.ssl != nullptr) {
        ERR_clear_error();
        int rc = SSL_read_ex(c.ssl, ex.rx.data() + ex.rxEnd, ex.rx.size() - ex.rxEnd, &got);
        if (rc != 1) {
          int err = SSL_get_error(c.ssl, rc);
          if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            scope_.Rearm(c.watch, err == SSL_ERROR_WANT_READ ? reactor::kReadable : reactor::kWritable);
            return;
          }
          if (err == SSL_ERROR_ZERO_RETURN) {
            eof = true;
          } else {
            c.closeNotify = false;
            std::string why = TransferFailure(true, err, c.lastErrno);
            if (!why.empty()) {
              Fail(ex, Step::kFailed, std::move(why));
              return;
            }
            eof = true;
          }
        }
      } else {
        ssize_t r = ::recv(c.fd, ex.rx.data() + ex.rxEnd, ex.rx.size() - ex.rxEnd, 0);
        if (r < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            scope_.Rearm(c.watch, reactor::kReadable);
            return;
          }
          Fail(ex, Step::kFailed, "receive failed: " + Errno(errno));
          return;
        }
        got = static_cast<size_t>(r);
        eof = r == 0;
      }
      if (eof) {
        EndOfStream(ex);
        return;
      }
      ex.nothingReceived = false;
      filled = got == ex.rx.size() - ex.rxEnd;
      ex.rxEnd += got;
      turn += got;
    }
  }

  void EndOfStream(Exchange& ex) {
    ex.conn->closeNotify = false;
    if (ex.nothingReceived) {
      Fail(ex, Step::kFailed, "the server closed the connection without answering");
      return;
    }
    boost::beast::error_code ec;
    ex.parser->put_eof(ec);
    if (ec || !ex.parser->is_done()) {
      if (ec && ec != http::error::partial_message) {
        Fail(ex, Step::kFailed, ParseFailure(ec, ex.target));
      } else {
        Fail(ex, Step::kFailed, "the connection closed before the answer was complete");
      }
      return;
    }
    Answered(ex, /*closed=*/true);
  }

  // A complete answer was parsed; false for an interim (1xx) one, after which parsing goes on.
  bool Answered(Exchange& ex, bool closed = false) {
    const auto& msg = ex.parser->get();
    const int code = msg.result_int();
    if (code >= 100 && code < 200 && code != 101 && !closed) {
      NewParser(ex);
      return false;
    }
    TakeHead(*ex.parser, ex.resp);
    ex.resp.Held = std::make_shared<AnswerBudget::Charge>(std::move(ex.target.charge));
    const bool keep = !closed && msg.keep_alive() && !ex.parser->need_eof() && ex.rxBegin == ex.rxEnd;
    Succeed(ex, keep);
    return true;
  }

  // --- endings -------------------------------------------------------------------------------

  void Succeed(Exchange& ex, bool keep) {
    std::unique_ptr<Exchange> owned = Remove(ex);
    Server& srv = servers_[owned->key];
    if (keep) {
      scope_.Unwatch(owned->conn->watch);
      owned->conn->watch = 0;
      owned->conn->idleSince = Clock::now();
      srv.idle.push_back(std::move(owned->conn));
      if (sweep_ == 0) sweep_ = scope_.After(options_.IdleConnTimeout, [this] { Sweep(); });
    } else {
      Drop(srv, std::move(owned->conn));
    }
    Next(owned->key);
    HttpResponse resp = std::move(owned->resp);
    HttpCallback done = std::move(owned->done);
    owned.reset();
    Deliver(done, std::move(resp));
  }

  // `fault`: the failure kind of a refused server certificate (see CertificateFault).
  void Fail(Exchange& ex, Step s, std::string reason, std::string fault = {}) {
    if (s == Step::kFailed && ex.reused && ex.nothingReceived && ex.attempt == 0 && ex.conn) {
      // A kept connection the server closed meanwhile: once more on a new one, which takes the
      // dropped one's place.
      ++ex.attempt;
      ex.reused = false;
      scope_.Unwatch(ex.conn->watch);
      ex.conn->closeNotify = false;
      ex.conn.reset();
      Open(ex);
      return;
    }
    std::unique_ptr<Exchange> owned = Remove(ex);
    auto it = servers_.find(owned->key);
    if (it != servers_.end()) {
      Server& srv = it->second;
      if (owned->conn) {
        owned->conn->closeNotify = false;
        Drop(srv, std::move(owned->conn));
      } else if (owned->phase == Phase::kWaiting) {
        std::erase(srv.waiting, owned->id);
      } else {
        --srv.open;  // the place of a connection being made
      }
      Next(owned->key);
    }
    Error err = RequestFailure(owned->req, owned->url, s, std::move(reason), std::move(fault));
    HttpCallback done = std::move(owned->done);
    owned.reset();
    Deliver(done, std::move(err));
  }

  // Takes the exchange out of the live table and ends its timer and hook.
  std::unique_ptr<Exchange> Remove(Exchange& ex) {
    auto it = live_.find(ex.id);
    std::unique_ptr<Exchange> owned = std::move(it->second);
    live_.erase(it);
    ++exchanges_;
    scope_.CancelTimer(owned->timer);
    owned->timer = 0;
    // A hook running now on another thread is waited for: it only posts an abort, which will
    // find nothing to do.
    owned->onCancel.Reset();
    return owned;
  }

  static void Deliver(HttpCallback& done, Result<HttpResponse> r) {
    try {
      if (done) done(std::move(r));
    } catch (...) {
      // A callback never lets an exception into the I/O thread.
    }
  }

  void OnReady(uint64_t id, uint32_t ready) {
    Exchange* ex = Find(id);
    if (ex == nullptr || !ex->conn) return;
    switch (ex->phase) {
      case Phase::kConnecting: ConnectDone(*ex); break;
      case Phase::kHandshake: Handshake(*ex); break;
      case Phase::kSending: Write(*ex); break;
      case Phase::kReceiving: Read(*ex); break;
      default: break;
    }
    (void)ready;  // errors and hang-ups surface in the next socket call
  }

  // Closes the kept connections idle for longer than their limit (a server no longer asked keeps
  // none), and looks again while any is kept.
  void Sweep() {
    sweep_ = 0;
    const auto now = Clock::now();
    bool kept = false;
    for (auto it = servers_.begin(); it != servers_.end();) {
      Server& srv = it->second;
      while (!srv.idle.empty() && now - srv.idle.front()->idleSince > options_.IdleConnTimeout) {
        std::unique_ptr<Conn> c = std::move(srv.idle.front());
        srv.idle.erase(srv.idle.begin());
        Drop(srv, std::move(c));
      }
      kept = kept || !srv.idle.empty();
      it = srv.open == 0 && srv.waiting.empty() ? servers_.erase(it) : std::next(it);
    }
    if (kept) sweep_ = scope_.After(options_.IdleConnTimeout / 2, [this] { Sweep(); });
  }

  void EndAll() {
    stopped_ = true;
    std::vector<uint64_t> ids;
    for (auto& [id, ex] : live_) ids.push_back(id);
    for (uint64_t id : ids) {
      if (Exchange* ex = Find(id)) Fail(*ex, Step::kCancelled, {});
    }
    for (auto& [key, srv] : servers_) {
      for (auto& c : srv.idle) {
        if (c->watch != 0) scope_.Unwatch(c->watch);
      }
      srv.idle.clear();
    }
    servers_.clear();
  }

  const HttpOptions options_;
  AnswerBudget* const budget_;  // every answer is charged to it
  const size_t perServer_;
  reactor::Scope scope_;
  TlsContexts tls_;
  DnsCache dns_;
  std::atomic<uint64_t> exchanges_{0}, handshakes_{0}, connects_{0};
  // The I/O thread's own.
  uint64_t nextId_ = 1;
  bool stopped_ = false;
  reactor::TimerId sweep_ = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Exchange>> live_;
  std::map<std::string, Server> servers_;
};

}  // namespace

std::unique_ptr<AsyncDirect> AsyncDirect::Make(reactor::Reactor& reactor, const HttpOptions& options,
                                               size_t max_conns_per_server) {
  return std::make_unique<Engine>(reactor, options, max_conns_per_server);
}

}  // namespace vmwp::vsphere::detail
