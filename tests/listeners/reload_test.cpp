// The configuration-reload handler: the order of its steps (read, logger, cancel, pause, fresh
// context, start), and what a failed read or a stop during the pause leaves behind.
#include "listeners/reload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "support/fakes/capture_log.h"
#include "support/fakes/fakes.h"
#include "testutil/blocked.h"

namespace vmwp::listeners {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Steady = std::chrono::steady_clock;

// A broadcaster that sends nothing; the handler only hands it on.
class NullBroadcaster final : public broadcast::BroadcasterSer {
 public:
  broadcast::Delivery BroadcastToAgentCore(std::string_view, std::string_view, const agent::ExtraHeaders&,
                                           const agent::JSONValue&, bool) override {
    return broadcast::Delivery::kAccepted;
  }
};

// The arguments of one call to ReloadDeps::start. The contexts are kept so that a test can cancel
// later and see whether the loops started with them would have ended.
struct StartCall {
  Context shutdown, reload;
  std::shared_ptr<broadcast::BroadcasterSer> common;
  hosts::Manager* hm;
  std::string tx;
  Steady::time_point at;
};

// Holds what a reload works on: the holders with the current reload context and its cancel
// operation, and lists of what the handler called. The dependencies point into the fixture, so it
// has to outlive the handler.
class ReloadTest : public ::testing::Test {
 protected:
  ReloadTest() {
    auto [l, w] = fakes::CaptureLogger();
    log = l;
    lines = w;
    shutdown = WithCancel(Context::Background());
    // Derived from Background and not from the shutdown context, so a shutdown alone does not
    // cancel it. When a test finds it cancelled, the handler did that through the holder.
    auto [rctx, rcancel] = WithCancel(Context::Background());
    // A copy of its own, because the handler replaces the context in the holder and the old one
    // could not be checked there afterwards.
    oldReload = rctx;
    reloadCtx.Set(rctx);
    reloadCancel.Set(rcancel);
  }
  ~ReloadTest() override { shutdown.second(); }

  // Can be called again for a second handler on the same fixture. The functions read readError,
  // loggerError and next when they are called, so a test may set these before or after this call.
  ReloadDeps Deps() {
    ReloadDeps d;
    d.ctxShutdown = shutdown.first;
    d.cancelShutdown = shutdown.second;
    // Passed as pointers so that the handler's replacements are visible in the fixture's holders.
    d.ctxReloadCfg = &reloadCtx;
    d.cancelForReloadCfg = &reloadCancel;
    d.agentClient = &client;
    d.log = log;
    d.pause = 200ms;
    // Starts no loops; it notes the arguments and the time, from which the length of the pause is
    // checked.
    d.start = [this](const Context& s, agent::Client&, std::shared_ptr<broadcast::BroadcasterSer> c,
                     hosts::Manager* hm, const Context& r, const std::string& tx, Chan<bool>) {
      starts.push_back({s, r, std::move(c), hm, tx, Steady::now()});
    };
    d.newCommonBroadcaster = [this](std::shared_ptr<const config::Config> c) {
      built.push_back(c);
      return std::make_shared<NullBroadcaster>();
    };
    d.reloadConfig = [this]() -> Result<std::shared_ptr<const config::Config>> {
      if (readError) return readError;
      return next;
    };
    d.updateLogger = [this](const config::Config& c) -> Result<logger::Log*> {
      // Noted before the failure check, so an empty list means the logger step was never reached,
      // not that it failed.
      loggerLevels.push_back(c.LogLevel);
      if (loggerError) return loggerError;
      return log;
    };
    return d;
  }
  protocol::Request Req() {
    protocol::Request r;
    r.Path = "/vmware/reloadConfig";
    r.Headers.SetKeyValue("X-Request-Id", "tx-core");
    return r;
  }

  logger::Log* log = nullptr;
  std::shared_ptr<fakes::CaptureWriter> lines;
  fakes::FakeAgentClient client;
  std::pair<Context, CancelFunc> shutdown;
  Context oldReload;
  Holder<Context> reloadCtx;
  Holder<CancelFunc> reloadCancel;
  std::vector<StartCall> starts;
  std::vector<std::shared_ptr<const config::Config>> built;
  std::vector<logger::LogLevel> loggerLevels;
  // The level is Warn so that the tests can recognise this configuration when it reaches the
  // logger step.
  std::shared_ptr<const config::Config> next = [] {
    auto c = std::make_shared<config::Config>();
    c->LogLevel = logger::LogLevel::Warn;
    return c;
  }();
  // Both are empty at first, which makes the two steps succeed.
  Error readError, loggerError;
};

TEST_F(ReloadTest, EndsTheOldLoopsPausesAndStartsNewOnesUnderAFreshContext) {
  ReloadConfig h(Deps());
  const auto begin = Steady::now();
  auto r = h.Handle(Req());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "CONFIG RELOAD SUCCESS");
  EXPECT_EQ(r->Headers.GetKeyValue("X-Request-Id"), "tx-core");

  EXPECT_TRUE(oldReload.Cancelled());
  ASSERT_EQ(starts.size(), 1u);
  const StartCall& s = starts[0];
  EXPECT_GE(s.at - begin, 200ms) << "the new loops start after the pause";
  EXPECT_FALSE(s.reload.Cancelled());
  // Comparing state() checks that both are the same context, not merely two that are both
  // uncancelled.
  EXPECT_EQ(s.reload.state(), reloadCtx.Get().state()) << "the holder has the new context";
  EXPECT_EQ(s.shutdown.state(), shutdown.first.state());
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0], next) << "the new common broadcaster is made for the configuration just read";
  EXPECT_NE(s.common, nullptr);
  EXPECT_EQ(s.tx.size(), 36u);
  EXPECT_NE(s.tx, "tx-core") << "the restart runs under a transaction id of its own";
  EXPECT_EQ(loggerLevels, std::vector<logger::LogLevel>{logger::LogLevel::Warn});
  EXPECT_THAT(lines->All(), HasSubstr("In config reload handle"));
  EXPECT_THAT(lines->All(), HasSubstr("Log Level Update Success"));

  // The new context's cancel operation is the one in the holder, and a stop ends it too.
  reloadCancel.Get()();
  EXPECT_TRUE(s.reload.Cancelled());
  // This handler first cancels a context that is already cancelled, which must do no harm. Its
  // start call appends to `starts` and may move the elements, so the reference `s` is not used
  // from here on.
  ReloadConfig again(Deps());
  ASSERT_TRUE(again.Handle(Req()));
  ASSERT_EQ(starts.size(), 2u);
  // The fresh context ends with the shutdown context although nobody called its own cancel
  // operation.
  shutdown.second();
  EXPECT_TRUE(starts[1].reload.Cancelled());
}

TEST_F(ReloadTest, UnreadableConfigurationLeavesTheLoopsRunning) {
  readError = Error::New("JSONFileNotFound");
  ReloadConfig h(Deps());
  auto r = h.Handle(Req());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "JSONFileNotFound");
  // The read is the first step, so its failure leaves nothing half done: the old context lives, no
  // logger was touched and nothing was started.
  EXPECT_FALSE(oldReload.Cancelled());
  EXPECT_TRUE(starts.empty());
  EXPECT_TRUE(loggerLevels.empty());
}

TEST_F(ReloadTest, LoggerFailureKeepsTheOldLoggerAndStillRestarts) {
  loggerError = Error::New("cannot open log file");
  ReloadConfig h(Deps());
  auto r = h.Handle(Req());
  // A logger failure is logged and the reload carries on; the requester still gets a success.
  ASSERT_TRUE(r);
  EXPECT_THAT(lines->All(), HasSubstr("Config-Reload Logger update failed cannot open log file"));
  EXPECT_THAT(lines->All(), ::testing::Not(HasSubstr("Log Level Update Success")));
  EXPECT_EQ(starts.size(), 1u);
}

TEST_F(ReloadTest, StopDuringThePauseStartsNothing) {
  ReloadDeps d = Deps();
  // Twice the 5s limit checked below, so the test passes only when the stop interrupts the pause.
  d.pause = 10s;
  ReloadConfig h(std::move(d));
  // The stop comes while the handler pauses: after it has ended the old loops, once it waits.
  std::atomic<pid_t> handler{testutil::ThisThreadId()};
  // Handle runs on the test's own thread, whose id was taken above; this second thread waits for
  // the old context to be cancelled, then for that thread to block. The 20s bound keeps a handler
  // that never cancels from leaving this loop running forever.
  std::thread stopper([&] {
    for (auto until = Steady::now() + 20s; !oldReload.Cancelled() && Steady::now() < until;)
      std::this_thread::sleep_for(1ms);
    // EXPECT and not ASSERT: the shutdown below has to happen even when this fails, or Handle
    // would sit out its whole pause.
    EXPECT_TRUE(testutil::WaitUntilBlocked(handler)) << "the handler pauses";
    shutdown.second();
  });
  const auto begin = Steady::now();
  auto r = h.Handle(Req());
  // Joined before the first ASSERT, since an early return with a joinable std::thread would
  // terminate the test program.
  stopper.join();
  // A stop during the pause is not reported as an error, even though no new loops were started.
  ASSERT_TRUE(r);
  EXPECT_LT(Steady::now() - begin, 5s);
  EXPECT_TRUE(oldReload.Cancelled());
  EXPECT_TRUE(starts.empty());
}

}  // namespace
}  // namespace vmwp::listeners
