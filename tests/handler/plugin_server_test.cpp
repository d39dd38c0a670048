// The plugin server end to end in one process: a real pipe, real connections, the serving loop
// on its own thread.
#include "handler/plugin_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <future>

#include "support/base64.h"
#include "support/fakes/capture_log.h"
#include "testutil/blocked.h"
#include "testutil/fake_core.h"
#include "testutil/system_texts.h"

namespace vmwp::handler {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using test::Base64;

// The real listener, telling how many connections the serving loop has taken (a dial may
// return before the server's Accept).
class CountingListener final : public pipes::Listener {
 public:
  // The wrapped listener is borrowed, not owned. The fixture declares listener_ before counting_,
  // so the wrapper is destroyed first and its reference stays valid for as long as it exists.
  explicit CountingListener(pipes::Listener& inner) : inner_(inner) {}
  Result<std::unique_ptr<pipes::Conn>> Accept() override {
    // Stored before the inner Accept is entered, since the thread id is what WaitBlockedInAccept
    // examines while this call is still waiting. Set after the call, it would be missing during
    // the first wait.
    acceptor_ = testutil::ThisThreadId();
    auto c = inner_.Accept();
    // A failed Accept is not counted and goes back unchanged, so the serving loop sees the same
    // error it would get from the real listener.
    if (c) {
      std::lock_guard<std::mutex> lk(mu_);
      ++accepted_;
      cv_.notify_all();
    }
    return c;
  }
  Error Close() override { return inner_.Close(); }
  pipes::PipeAddr Addr() const override { return inner_.Addr(); }
  bool WaitAccepted(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    // The count is cumulative and never reset, so n means connections since SetUp, not since this
    // call. Because the predicate is checked under the lock, an accept that happened before the
    // wait began is seen too.
    return cv_.wait_for(lk, limit, [&] { return accepted_ >= n; });
  }
  // Waits until the serving loop is inside Accept, past its check of the shutdown context, and
  // blocked there.
  bool WaitBlockedInAccept() { return testutil::WaitUntilBlocked(acceptor_); }

 private:
  // Atomic because the serving thread writes it while the test thread reads it. It is 0 until the
  // loop first enters Accept.
  std::atomic<pid_t> acceptor_{0};
  pipes::Listener& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;
};

// SetUp creates the pipe and runs Process on a second thread; a test then acts as the peer through
// Dial, Exchange or Raw. The loop's end is watched through done_, and the one context in ctx_
// links the test, the shutdown route and the loop.
class PluginServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [log, w] = fakes::CaptureLogger();
    log_ = log;
    lines_ = w;
    auto l = pipes::GetPipeServer().CreatePipe(pipe_, {});
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    PluginServerDeps deps;
    deps.Log = log_;
    deps.Cfg.PluginPath.ValidateConnection = "/vmware/validateConnection";
    // The server gets the same context and cancel function that the test keeps, and Process runs
    // under that context too. A shutdown request and a direct cancel_() therefore end the same
    // loop, and ctx_.Cancelled() tells a test whether a request stopped it.
    deps.ShutdownCtx = ctx_;
    deps.CancelShutdown = cancel_;
    // These are pointers into the fixture, so both holders must outlive the server. They are
    // declared before server_ for that reason: members are destroyed in reverse order.
    deps.CtxReloadCfg = &reload_ctx_;
    deps.CancelReload = &reload_cancel_;
    // The limits are taken over here, so a derived fixture has to set them before it calls this
    // SetUp; a later change to the members would not reach the server.
    deps.RequestHeadLimit = head_limit_;
    deps.RequestReadLimit = read_limit_;
    deps.Event = event_;
    server_ = std::make_unique<PluginServerImpl>(std::move(deps));
    counting_ = std::make_unique<CountingListener>(*listener_);
    // std::launch::async forces a real thread. With a deferred launch the loop would not run until
    // someone asked for its result, and every Dial before that would go unserved.
    done_ = std::async(std::launch::async, [this] { return server_->Process(ctx_, *counting_, "tx-proc"); });
  }
  // A test may already have taken the loop's result with done_.get(), which leaves the future
  // invalid, and waiting on an invalid future is undefined. Hence the valid() check before the
  // wait.
  void TearDown() override {
    cancel_();
    // Cancelling ends the loop, also while it waits in Accept.
    if (done_.valid()) done_.wait();
  }

  // A failed dial is recorded with EXPECT and gives null, because ASSERT cannot be used in a
  // function that returns a value. Callers must check for null before using the connection.
  std::unique_ptr<pipes::Conn> Dial() {
    auto c = pipes::GetPipeClient().DialPipe(pipe_, 5s);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  // One exchange through the codec.
  Result<protocol::Response> Exchange(const std::string& path, const std::string& rid = "") {
    auto c = Dial();
    if (!c) return Error::New("no connection");
    protocol::clientHTTP codec(*c, *c);
    protocol::Request req;
    req.Path = path;
    // Without an id the header is left out altogether rather than sent empty.
    if (!rid.empty()) req.Headers.SetKeyValue(protocol::kRequestID, rid);
    if (Error e = codec.SendRequest(req); e) return e;
    return codec.ReceiveResponse();
  }

  // Raw bytes in, everything the server writes until it closes out.
  std::string Raw(const std::string& bytes) {
    auto c = Dial();
    if (!c) return "";
    if (!bytes.empty()) {
      // Error and Result read opposite ways as conditions: an Error is true when it holds a
      // failure, a Result is true when it holds a value. EXPECT_FALSE on a Write or Close
      // therefore means that it succeeded.
      EXPECT_FALSE(c->Write(bytes));
    }
    auto all = io::ReadAll(*c, 1 << 20);
    return all ? *all : all.error().Text();
  }

  bool ProcessEnded(std::chrono::milliseconds within) {
    // Only looks at the state and leaves the result in place, so done_.get() can follow. Tests
    // check this first because get() on a loop that does not end would hang instead of failing.
    return done_.wait_for(within) == std::future_status::ready;
  }

  // Short limits keep the tests with silent or cut-off peers quick. Fixtures that depend on the
  // order of events rather than on a timeout raise them.
  Duration head_limit_ = 300ms;
  Duration read_limit_ = 300ms;
  testutil::TempDir dir_;
  // Built from dir_, which must stay declared above it, since members are initialised in
  // declaration order.
  std::string pipe_ = dir_ / "c2p";
  logger::Log* log_ = nullptr;
  std::shared_ptr<fakes::CaptureWriter> lines_;
  std::unique_ptr<pipes::Listener> listener_;
  std::unique_ptr<CountingListener> counting_;
  Context ctx_;
  CancelFunc cancel_;
  Holder<Context> reload_ctx_;
  Holder<CancelFunc> reload_cancel_;
  Chan<bool> event_ = Chan<bool>::Make();
  std::unique_ptr<PluginServerImpl> server_;
  // Declared last so that it is destroyed first: the future of an async task waits for its thread,
  // and at that point the server, the listener and the context that the thread uses still exist.
  std::future<Error> done_;
};

// The answer is checked once as parsed by the codec and once byte for byte. The raw request
// carries no id, yet the answer still has an X-Request-Id line with an empty value. There is no
// Content-Length either, so the peer knows the body is complete when the connection closes.
TEST_F(PluginServerTest, AnUnknownPathGets404InItsThreeParts) {
  auto resp = Exchange("/vmware/nothing-here", "rid-1");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 404);
  EXPECT_EQ(resp->Headers.GetKeyValue("Zelbarine-Plugin-Error-Code"), "ErrInvalidPluginPath");
  EXPECT_EQ(resp->Headers.GetKeyValue("Content-Type"), "text/plain");
  EXPECT_EQ(resp->Body, "ErrInvalidPluginPath");
  EXPECT_TRUE(lines_->Has("ERROR   ErrInvalidPluginPath")) << "logged with no error code";
  EXPECT_TRUE(lines_->Has("GET: /vmware/nothing-here"));
  // And the exact bytes.
  EXPECT_EQ(Raw("POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain\r\nX-Request-Id: \r\n"
            "Zelbarine-Plugin-Error-Code: ErrInvalidPluginPath\r\n\r\nErrInvalidPluginPath");
}

TEST_F(PluginServerTest, ShutdownAnswersFirstThenTheLoopEnds) {
  ::testing::internal::CaptureStdout();
  auto resp = Exchange("/vmware/shutdown", "rid-stop");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, "STOP NOW");
  EXPECT_EQ(resp->Headers.GetKeyValue("Content-Type"), "text/json");
  EXPECT_EQ(resp->Headers.GetKeyValue("X-Request-Id"), "rid-stop");
  EXPECT_FALSE(resp->Headers.Has("Zelbarine-Plugin-Broker-Path"));
  EXPECT_FALSE(resp->Headers.Has("Zelbarine-Plugin-Persist-Data"));
  ASSERT_TRUE(ProcessEnded(5s)) << "no further connection may be needed to end the loop";
  EXPECT_FALSE(done_.get());
  // Read only after the loop has ended, because the loop's side prints this text and an earlier
  // look could miss it.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("server listener and pipes has been closed\n"));
  EXPECT_TRUE(ctx_.Cancelled());
  EXPECT_TRUE(lines_->Has("received shutdown call, waiting for graceful shutdown"));
  auto after = pipes::GetPipeClient().DialPipe(pipe_, 1s);
  EXPECT_FALSE(after) << "the listener is gone";
}

TEST_F(PluginServerTest, HostsUpdateAnswersAtOnceAndSignalsTheHostsService) {
  // The query string must not keep the path from matching its route. Nobody is receiving from
  // event_ yet, so the handler may not make its answer wait for the signal to be taken.
  auto resp = Exchange("/vmware/hostsUpdate?x=1", "rid-h");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 204) << "answered before anyone takes the signal";
  EXPECT_EQ(resp->Headers.GetKeyValue("X-Request-Id"), "rid-h");
  // Stays empty if the two seconds pass, so comparing with an optional holding true tells a
  // delivered signal from a timeout.
  std::optional<bool> got;
  Select().OnRecv<bool>(event_, [&](std::optional<bool> v) { got = v; }).OnTimeout(2s).Wait();
  EXPECT_EQ(got, std::optional<bool>(true));
}

TEST_F(PluginServerTest, BadConnectionsDoNotStopTheLoop) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_prefix;  // what the peer reads back
  };
  const Case cases[] = {
      {"closes without sending", "", ""},
      {"garbage", "\x16\x03\x01 not http\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/plain\r\n"},
      {"cut off in the headers", "POST /vmware/shutdown HTTP/1.1\r\nX-A:",
       "HTTP/1.1 500 Internal Server Error\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty()) {
      auto conn = Dial();
      ASSERT_TRUE(conn);
      ASSERT_FALSE(conn->Close());
    } else {
      // The peer sends its bytes and waits for the answer (a cut-off request is ended by the
      // read limit).
      auto conn = Dial();
      ASSERT_TRUE(conn);
      ASSERT_FALSE(conn->Write(c.bytes));
      auto all = io::ReadAll(*conn, 1 << 20);
      ASSERT_TRUE(all) << all.error().Text();
      // substr stops at the end of a shorter answer instead of failing, so an empty or truncated
      // reply shows up as a plain mismatch.
      EXPECT_EQ(all->substr(0, c.want_prefix.size()), c.want_prefix);
      EXPECT_THAT(*all, HasSubstr("Zelbarine-Plugin-Error-Code: ErrVmwareMsgListener\r\n"));
    }
    // A normal exchange follows each bad connection, not just the last, so a failure names the
    // case after which the loop no longer served.
    auto next = Exchange("/vmware/unknown");
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->Status, 404) << "the next request is served";
  }
  EXPECT_TRUE(lines_->Has("ErrVmwareMsgListener"));
  EXPECT_FALSE(ctx_.Cancelled()) << "a partial shutdown request must not stop the plugin";
}

TEST_F(PluginServerTest, ASilentPeerIsDroppedAfterTheReadLimit) {
  auto silent = Dial();
  ASSERT_TRUE(silent);
  auto start = pipes::Clock::now();
  auto all = io::ReadAll(*silent, 1 << 20);  // the server answers once the limit passes
  auto took = pipes::Clock::now() - start;
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_THAT(*all, HasSubstr("ErrVmwareMsgListener"));
  // The lower bound is 50 ms under the 300 ms limit because the server may start counting before
  // this thread reads its clock. It still rules out a connection dropped at once.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  auto next = Exchange("/vmware/unknown");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Status, 404);
}

TEST_F(PluginServerTest, AnInterruptEndsAnIdleLoopAtOnce) {
  ::testing::internal::CaptureStdout();
  // Without this wait the cancellation could come before the loop enters Accept, and the test
  // would pass without showing that a blocked Accept is woken.
  ASSERT_TRUE(counting_->WaitBlockedInAccept());
  auto t0 = std::chrono::steady_clock::now();
  cancel_();
  ASSERT_TRUE(ProcessEnded(5s)) << "the waiting Accept must end when the shutdown context is cancelled";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(done_.get()) << "an orderly end";
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("server listener and pipes has been closed\n"));
  EXPECT_FALSE(lines_->Has("error while accepting pipe")) << lines_->Text();
  EXPECT_FALSE(pipes::GetPipeClient().DialPipe(pipe_, 200ms)) << "the listener is gone";
}

// Peers that are slow to send their requests, with limits long enough that only the order of
// service, not the clock, decides the outcome.
class PluginServerSlowPeersTest : public PluginServerTest {
 protected:
  void SetUp() override {
    head_limit_ = 1500ms;
    read_limit_ = 20s;
    PluginServerTest::SetUp();
  }
};

TEST_F(PluginServerSlowPeersTest, SilentConnectionsDoNotHoldUpTheOthers) {
  std::vector<std::unique_ptr<pipes::Conn>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(Dial());
    ASSERT_TRUE(silent.back());
  }
  // Dial can return before the server takes the connection. Waiting for all three makes sure the
  // silent peers are ahead of the exchange that is timed below.
  ASSERT_TRUE(counting_->WaitAccepted(3, 5s));
  ASSERT_FALSE(silent[0]->Write(std::string("POST /vmware/hosts HTTP/1.1\r\n")));  // half a head
  auto t0 = std::chrono::steady_clock::now();
  auto resp = Exchange("/vmware/unknown");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 404);
  // The bound lies below the 1500 ms head limit. A loop reading one connection at a time would
  // accept the third peer only after two limits had run out, then spend another 1500 ms on it
  // before reaching this request.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms) << "served while the silent ones were still open";

  // The silent ones are dropped once their head limit passes, each with the error answer; the
  // stated read limit (20 s) is not what ends them.
  for (auto& c : silent) {
    auto all = io::ReadAll(*c, 1 << 20);
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_THAT(*all, HasSubstr("ErrVmwareMsgListener"));
  }
  // Ten seconds lies between the 1.5 s head limit and the 20 s read limit, so passing shows which
  // of the two ended the connections.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(PluginServerSlowPeersTest, AFullHeadBuysTheWholeReadLimitForTheBody) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  // The blank line completes the head, but only two of the four announced body bytes follow. Were
  // the head limit still running, the peer would get the error answer instead of the 404 expected
  // after "cd" arrives.
  ASSERT_FALSE(conn->Write(std::string("POST /vmware/unknown HTTP/1.1\r\nContent-Length: 4\r\n\r\nab")));
  std::this_thread::sleep_for(2s);  // past the head limit, well within the read limit
  ASSERT_FALSE(conn->Write(std::string("cd")));
  auto all = io::ReadAll(*conn, 1 << 20);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_THAT(*all, ::testing::StartsWith("HTTP/1.1 404 Not Found\r\n"));
}

// Limits far longer than any stop may take.
class PluginServerLongLimitsTest : public PluginServerTest {
 protected:
  void SetUp() override {
    head_limit_ = 20s;
    read_limit_ = 30s;
    PluginServerTest::SetUp();
  }
};

TEST_F(PluginServerLongLimitsTest, AConnectionStillBeingReadIsClosedWhenTheLoopEnds) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  // A connection not yet accepted when the loop ends would test something else; this one has to be
  // in the server's hands, waiting for the rest of its head.
  ASSERT_TRUE(counting_->WaitAccepted(1, 5s)) << "the serving loop takes the connection";
  ASSERT_FALSE(conn->Write(std::string("POST /vmware/unknown HTTP/1.1\r\n")));
  auto t0 = std::chrono::steady_clock::now();
  cancel_();
  ASSERT_TRUE(ProcessEnded(8s)) << "a half-sent request must not hold the stop";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the stop does not wait for the request's limits";
  EXPECT_FALSE(done_.get());
  auto all = io::ReadAll(*conn, 1 << 20);
  // The close may reach the peer as a read error or as an end with no bytes, and both count as no
  // answer. The order of the test matters: all may be dereferenced only when it holds a value.
  EXPECT_TRUE(!all || all->empty()) << "no answer to a request that was never complete";
}

#ifndef _WIN32
// A vSphere server that takes connections and never answers: a TCP listener at port 443 of a
// loopback address of its own (a validation reaches its server at the address alone) that never
// accepts. Empty when the port cannot be had (it needs root).
struct SilentServer {
  int fd = -1;
  std::string ip;
  SilentServer() {
    // The address comes from the process id, so test processes running side by side rarely
    // collide. For pid 12345 the third part is 12345 >> 8 = 48 and the last is 12345 % 253 + 1 =
    // 202, giving 127.79.48.202. The last part stays within 1 to 253.
    ip = "127.79." + std::to_string((::getpid() >> 8) & 255) + "." + std::to_string(::getpid() % 253 + 1);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // Listening is enough for a client to connect: the kernel completes the handshake and queues
    // the connection without an accept. The client then waits for an answer that does not come.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~SilentServer() {
    if (fd >= 0) ::close(fd);
  }
  // Whether a client has connected (and waits, unanswered).
  bool Reached(std::chrono::milliseconds limit) const {
    // A listening socket becomes readable when a connection is queued. As nothing here accepts it,
    // the state lasts and a late call still sees it. A timeout (0) or an error (-1) counts as not
    // reached.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
};

// A validation that waits on its server runs on a task of its own: meanwhile the serving loop
// answers a hosts update and a shutdown at once, and the shutdown cuts the validation short,
// which is then answered as a failed validation.
TEST_F(PluginServerTest, AWaitingValidationHoldsUpNeitherAHostsUpdateNorTheShutdown) {
  SilentServer silent;
  if (silent.fd < 0) GTEST_SKIP() << "port 443 of a loopback address is not available to this user";
  const std::string cred =
      Base64(R"({"address":")" + silent.ip + R"(","username":"root","password":"secret-of-the-test"})");
  // Exchange cannot be used because this request needs a body. The future is declared after silent
  // and cred, so on an early return it waits for its thread while both still exist.
  auto validation = std::async(std::launch::async, [&]() -> Result<protocol::Response> {
    auto c = Dial();
    if (!c) return Error::New("no connection");
    protocol::clientHTTP codec(*c, *c);
    protocol::Request req;
    req.Path = "/vmware/validateConnection";
    req.Body = cred;
    if (Error e = codec.SendRequest(req); e) return e;
    return codec.ReceiveResponse();
  });
  // The clock starts only once the validation is known to be waiting on its server; otherwise the
  // two quick answers would prove nothing.
  ASSERT_TRUE(silent.Reached(10s)) << "the validation reaches its server";

  auto t0 = std::chrono::steady_clock::now();
  auto update = Exchange("/vmware/hostsUpdate");
  ASSERT_TRUE(update) << update.error().Text();
  EXPECT_EQ(update->Status, 204);
  // The shutdown has to come second, since the loop takes no further connections after it.
  auto stop = Exchange("/vmware/shutdown");
  ASSERT_TRUE(stop) << stop.error().Text();
  EXPECT_EQ(stop->Status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "both answered while the validation waits";

  ASSERT_EQ(validation.wait_for(10s), std::future_status::ready) << "the shutdown cuts the validation short";
  auto v = validation.get();
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Status, 404);
  EXPECT_EQ(v->Body, R"({"statuscode":404,"err":{}})");
  ASSERT_TRUE(ProcessEnded(5s));
  EXPECT_FALSE(lines_->Has("secret-of-the-test"));
}
#endif

TEST_F(PluginServerTest, AListenerClosedByOthersEndsTheLoopWithItsError) {
  ASSERT_TRUE(counting_->WaitBlockedInAccept());
  // Closes the inner listener behind the loop's back, with the context left uncancelled. That
  // difference is what makes Process return ErrClosed here, where a cancelled context gives an
  // empty error.
  ASSERT_FALSE(listener_->Close());
  ASSERT_TRUE(ProcessEnded(5s)) << "a closed listener must not make the loop spin";
  Error e = done_.get();
  EXPECT_TRUE(Is(e, pipes::ErrClosed)) << e.Text();
}

TEST(PluginServerRoutes, TheTableFollowsTheConfiguration) {
  // Only the shutdown path is set and no loop is started: the table is built from the
  // configuration alone. Each route must also hold a callable handler.
  PluginServerDeps deps;
  deps.Cfg.PluginPath.Shutdown = "/custom/stop";
  PluginServerImpl s(std::move(deps));
  auto routes = s.registerRoutes();
  std::vector<std::string> paths;
  for (const auto& r : routes) paths.push_back(r.Path);
  EXPECT_THAT(paths, Contains("/custom/stop"));
  for (const auto& r : routes) EXPECT_TRUE(r.Handle) << r.Path;
}

// Creating the server pipe, and reporting a failure to the core.
TEST(CreateAgentToPluginPipe, FailureIsReportedToTheCore) {
  testutil::TempDir dir;
  std::string server_pipe = dir / "c2p";
  std::string core_pipe = dir / "p2c";
  auto [log, lines] = fakes::CaptureLogger();
  // The holder must stay alive through the call below, as it is what makes creating the same pipe
  // fail.
  auto holder = pipes::GetPipeServer().CreatePipe(server_pipe, {});  // someone holds the name
  ASSERT_TRUE(holder);
  testutil::FakeCore core(core_pipe);

  auto l = CreateAgentToPluginPipe(*log, {}, "/vmware/data", server_pipe, core_pipe, "tx-start");
  ASSERT_FALSE(l);
  // One text is expected in three places: the returned error, the task body sent to the core and
  // the log line.
  const std::string want = "open " + server_pipe + ": " + testutil::PipeAccessDeniedText();
  EXPECT_EQ(l.error().Text(), want);
  ASSERT_TRUE(core.WaitFor(1));
  auto report = core.Received()[0];
  EXPECT_EQ(report.Path, "/vmware/data");
  EXPECT_EQ(report.Headers.GetKeyValue("Zelbarine-Plugin-Task-Body"), want);
  EXPECT_EQ(report.Headers.GetKeyValue("X-Request-Id"), "tx-start");
  EXPECT_FALSE(report.Headers.Has("Zelbarine-Plugin-Broker-Path"));
  EXPECT_FALSE(report.Headers.Has("Zelbarine-Plugin-Persist-Data"));
  EXPECT_TRUE(lines->Has("tx-start"));
  EXPECT_TRUE(lines->Has("failed to create pipe '" + server_pipe + "' - " + want));
  EXPECT_TRUE(lines->Has("send error to agent"));
}

TEST(CreateAgentToPluginPipe, WithoutACoreTheReportErrorIsReturned) {
  testutil::TempDir dir;
  std::string server_pipe = dir / "c2p";
  std::string core_pipe = dir / "absent";
  auto [log, lines] = fakes::CaptureLogger();
  auto holder = pipes::GetPipeServer().CreatePipe(server_pipe, {});
  ASSERT_TRUE(holder);
  auto l = CreateAgentToPluginPipe(*log, {}, "/vmware/data", server_pipe, core_pipe, "tx");
  ASSERT_FALSE(l);
  // Two things fail here, creating the pipe and reporting that to the core. The returned text
  // names core_pipe, so the second error takes the place of the first.
  EXPECT_EQ(l.error().Text(),
            "failed to connect to pipe '" + core_pipe + "': open " + core_pipe + ": " + testutil::PipeNotFoundText());
  EXPECT_FALSE(lines->Has("send error to agent"));
}

TEST(CreateAgentToPluginPipe, SuccessGivesTheListener) {
  testutil::TempDir dir;
  auto [log, lines] = fakes::CaptureLogger();
  // Nothing listens on p2c, so an attempt to contact the core would fail. Success together with an
  // empty log shows that the core is left alone when the pipe can be created.
  auto l = CreateAgentToPluginPipe(*log, {}, "/vmware/data", dir / "c2p", dir / "p2c", "tx");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Addr().String(), dir / "c2p");
  EXPECT_TRUE(lines->Lines().empty());
}

}  // namespace
}  // namespace vmwp::handler
