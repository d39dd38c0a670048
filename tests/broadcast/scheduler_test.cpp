// The broadcast scheduler with fake broadcasters: which loops start, how they wait and end, and
// the real-time listener's restarts.
#include "broadcast/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "support/fakes/capture_log.h"

namespace vmwp::broadcast {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Steady = std::chrono::steady_clock;

// Waits (bounded) until `pred` holds; `mu` guards what it reads and `cv` is notified on change.
template <typename P>
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, P pred) {
  // The predicate runs with `mu` held, so it may read the guarded state but must not lock `mu`
  // itself. The result is the predicate's value at the end, so a condition that never comes true
  // gives false after ten seconds instead of hanging the test.
  std::unique_lock<std::mutex> lk(mu);
  return cv.wait_for(lk, 10s, pred);
}

// A loop timer that fires only when the test says so, and records every wait it was asked for.
class ManualTimer final : public LoopTimer {
 public:
  // The interval is recorded and otherwise ignored: no time has to pass, and a test can run a
  // ten-minute loop at once. The wait ends through a tick sent by Fire or through one of the two
  // contexts.
  Outcome Wait(std::string_view name, Duration interval, const Context& shutdown, const Context& reload) override {
    Chan<bool> tick;
    {
      std::lock_guard<std::mutex> lk(mu_);
      waits_.emplace_back(std::string(name), interval);
      // The channel is copied out so that the select below runs without `mu_`. Were the lock held
      // there, Fire could not fetch the channel and neither side would get any further.
      tick = TickLocked(std::string(name));
    }
    // Notified before blocking, so that WaitForWaits sees this wait while the loop is still in it.
    cv_.notify_all();
    // A received tick has an empty handler and leaves this value alone; only the context arms
    // change it.
    Outcome out = Outcome::kFired;
    Select()
        .OnRecv<bool>(tick, [](std::optional<bool>) {})
        .OnDone(shutdown, [&] { out = Outcome::kShutdown; })
        .OnDone(reload, [&] { out = Outcome::kReload; })
        .Wait();
    return out;
  }

  // Fires the timer of the loop `name` once that loop waits; false when it never does.
  bool Fire(const std::string& name) {
    // Fetches the same channel that Wait receives from. It is created on demand, so Fire may be
    // called before the loop has reached its first wait.
    Chan<bool> tick;
    {
      std::lock_guard<std::mutex> lk(mu_);
      tick = TickLocked(name);
    }
    // Stays false when the timeout arm wins, which is how a loop that never waits is reported.
    bool sent = false;
    Select().OnSend<bool>(tick, true, [&](bool ok) { sent = ok; }).OnTimeout(10s).Wait();
    return sent;
  }

  std::vector<std::pair<std::string, Duration>> Waits() {
    std::lock_guard<std::mutex> lk(mu_);
    return waits_;
  }
  // Counts the waits of all loops together, so with two loops `n` = 2 can mean one wait each.
  bool WaitForWaits(size_t n) { return WaitUntil(mu_, cv_, [&] { return waits_.size() >= n; }); }

 private:
  // The caller must hold `mu_`. Whichever of Wait and Fire comes first creates the channel for the
  // name, and the other then finds it in the map, so both meet on one channel.
  Chan<bool> TickLocked(const std::string& name) {
    auto& c = ticks_[name];
    if (!c) c = Chan<bool>::Make();
    return c;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Chan<bool>> ticks_;
  std::vector<std::pair<std::string, Duration>> waits_;
};

// Stands in for a real broadcaster and records its calls. A call notes its start, waits at the
// gate if one is set, sleeps for the set work time and then notes its result; both notes wake the
// waiting test.
class FakeBroadcaster final : public Broadcaster {
 public:
  Error Broadcast(std::string_view tx, const Context& ctx, agent::Client&) override {
    Chan<bool> gate;
    Error result;
    {
      // Released before the gate and the sleep, so that the test can read the records while a
      // broadcast is still in progress.
      std::lock_guard<std::mutex> lk(mu_);
      txs_.emplace_back(tx);
      contexts_.push_back(ctx);
      starts_.push_back(Steady::now());
      gate = gate_;
      if (!errors_.empty()) {
        // Queued errors are used up in order, one per broadcast. With the queue empty, `result`
        // stays a default Error, which counts as success.
        result = errors_.front();
        errors_.erase(errors_.begin());
      }
    }
    cv_.notify_all();
    // A held broadcast ends early when its context ends, as a real one does.
    if (gate && !gate.Recv(ctx)) result = Error::New("broadcast cut short by its context");
    if (work_.count() > 0) std::this_thread::sleep_for(work_);  // a broadcast that takes time
    {
      // The count and the result change under one lock, so once WaitFinished(n) holds, Results()
      // has at least n entries.
      std::lock_guard<std::mutex> lk(mu_);
      ++finished_;
      results_.push_back(result);
    }
    cv_.notify_all();
    return result;
  }

  void FailNext(Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    errors_.push_back(std::move(e));
  }
  // Broadcasts block until the test sends on `gate`.
  void Hold(Chan<bool> gate) { gate_ = std::move(gate); }
  // Written without the lock, as the gate is, so both must be set before the scheduler starts its
  // loops.
  void Work(Duration d) { work_ = d; }

  std::vector<std::string> Txs() {
    std::lock_guard<std::mutex> lk(mu_);
    return txs_;
  }
  std::vector<Steady::time_point> Starts() {
    std::lock_guard<std::mutex> lk(mu_);
    return starts_;
  }
  // The context each broadcast was given, and what each finished one returned.
  std::vector<Context> Contexts() {
    std::lock_guard<std::mutex> lk(mu_);
    return contexts_;
  }
  std::vector<Error> Results() {
    std::lock_guard<std::mutex> lk(mu_);
    return results_;
  }
  // Counts broadcasts that have been entered, including one still held at its gate; WaitFinished
  // counts those about to return.
  bool WaitStarted(size_t n) { return WaitUntil(mu_, cv_, [&] { return txs_.size() >= n; }); }
  bool WaitFinished(size_t n) { return WaitUntil(mu_, cv_, [&] { return finished_ >= n; }); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> txs_;
  std::vector<Steady::time_point> starts_;
  std::vector<Context> contexts_;
  std::vector<Error> results_;
  std::vector<Error> errors_;
  size_t finished_ = 0;
  Chan<bool> gate_;
  Duration work_{0};
};

// Records each start and returns at once. Whether a listener was ended is read later from the
// context it was given.
class FakeListener final : public RealTimeListener {
 public:
  void StartRealTimeEventListener(const Context& ctx, std::string_view tx, const config::BrokerPath& bp) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      starts_.push_back(ctx);
      txs_.emplace_back(tx);
      relations_.push_back(bp.Relations);
    }
    cv_.notify_all();
  }
  bool WaitStarts(size_t n) { return WaitUntil(mu_, cv_, [&] { return starts_.size() >= n; }); }
  // The copied contexts still follow their originals: a copy taken earlier reports a cancellation
  // that happens afterwards, and the restart test relies on this.
  std::vector<Context> Starts() {
    std::lock_guard<std::mutex> lk(mu_);
    return starts_;
  }
  std::vector<std::string> Txs() {
    std::lock_guard<std::mutex> lk(mu_);
    return txs_;
  }
  std::vector<std::string> Relations() {
    std::lock_guard<std::mutex> lk(mu_);
    return relations_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Context> starts_;
  std::vector<std::string> txs_;
  std::vector<std::string> relations_;
};

// Fills the client parameter of the scheduler. The fake broadcasters ignore it, so only its
// address matters, which the table builder in the fixture compares.
class NoClient final : public agent::Client {
 public:
  Result<protocol::Response> SendJSON(std::string_view, std::string_view, const agent::JSONValue&) override {
    return Error::New("unused");
  }
  Result<protocol::Response> SendJSONWithExtraHeader(std::string_view, std::string_view, const agent::JSONValue&,
                                                     const agent::ExtraHeaders&) override {
    return Error::New("unused");
  }
  Result<protocol::Response> SendHeartBeatToAgentCore(std::string_view, std::string_view, const agent::JSONValue&,
                                                      const agent::ExtraHeaders&) override {
    return Error::New("unused");
  }
  Result<protocol::Response> Send(std::string_view, std::string_view, std::string_view) override {
    return Error::New("unused");
  }
  Result<protocol::Response> SendRequest(std::string_view, std::string_view, protocol::Request) override {
    return Error::New("unused");
  }
  void DataPersist(bool) override {}
  void SetUserAgent(std::string) override {}
};

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    auto [l, w] = fakes::CaptureLogger();
    log = l;
    lines = w;
    for (auto name : kBroadcasterNames) fakes_[std::string(name)] = std::make_shared<FakeBroadcaster>();
    shutdown = WithCancel(Context::Background());
    reload = WithCancel(Context::Background());  // independent, as at start-up
  }
  // Tests that have already cancelled one of these pass through here too, so the cancel functions
  // have to accept a second call.
  ~SchedulerTest() override {
    shutdown.second();
    reload.second();
  }

  // A scheduler whose table holds the fakes of `available` (all names when empty).
  std::unique_ptr<Scheduler> Make(std::shared_ptr<LoopTimer> t, std::set<std::string> available = {}) {
    SchedulerDeps d;
    d.log = log;
    // Captures `available` by value because the builder runs after Make has returned. It also
    // captures the fixture, which therefore has to outlive the scheduler.
    d.table = [this, available](const TableDeps& td) {
      EXPECT_EQ(td.client, &client);
      BroadcasterTable table;
      for (auto& [name, f] : fakes_)
        if (available.empty() || available.count(name)) table[name] = f;
      ++tablesBuilt;
      return table;
    };
    d.realTime = [this](const TableDeps&) {
      ++listenersBuilt;
      return listener;
    };
    // Reads `cfg` when called, not when the scheduler is made, so what counts is the configuration
    // in place at that moment.
    d.currentConfig = [this] { return cfg; };
    // A null timer is allowed: the real-time test passes one to have the loops wait on the clock.
    d.timer = std::move(t);
    return std::make_unique<Scheduler>(std::move(d));
  }

  void Start(Scheduler& s, const Context& reloadCtx, Chan<bool> reloadEvent = {}) {
    s.Start(shutdown.first, client, nullptr, nullptr, reloadCtx, "tx-start", std::move(reloadEvent));
  }

  std::shared_ptr<config::Config> Config(std::map<std::string, std::string> intervals, bool realTime = false) {
    auto c = std::make_shared<config::Config>();
    // The text is stored unparsed, so an unusable value such as "abc" reaches the scheduler just
    // as a configuration would deliver it.
    for (auto& [name, text] : intervals) c->BroadcastInterval[name] = DurationString(text);
    c->EnableRealTimeEvent = realTime;
    c->BrokerPath.Relations = "/relations";
    return c;
  }

  logger::Log* log = nullptr;
  std::shared_ptr<fakes::CaptureWriter> lines;
  std::map<std::string, std::shared_ptr<FakeBroadcaster>> fakes_;
  std::shared_ptr<FakeListener> listener = std::make_shared<FakeListener>();
  std::shared_ptr<const config::Config> cfg = std::make_shared<config::Config>();
  NoClient client;
  std::atomic<int> tablesBuilt{0}, listenersBuilt{0};
  std::pair<Context, CancelFunc> shutdown, reload;
};

TEST(LoopInterval, ParsedTextOrTenMinutes) {
  struct Case {
    std::string text;
    Duration want;
  };
  // The first row parses, fractions and combined units included. The others fall back to ten
  // minutes: text that is no duration, an empty string, a number without a unit, zero and a
  // negative value.
  const std::vector<Case> cases = {
      {"300s", 300s}, {"5m", 5min},       {"1h30m", 90min},    {"1.5s", 1500ms},
      {"abc", 10min}, {"", 10min},        {"10", 10min},       {"0s", 10min},
      {"-1m", 10min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LoopInterval(c.text), c.want);
  }
}

TEST_F(SchedulerTest, OnlyConfiguredBroadcastersRunAndTheOthersAreReported) {
  // Each name covers one case: hostsInfo has a usable interval, events an unparsable one, and
  // vcenterInfo a good interval but no entry in the table. The asset fake is in the table but has
  // no interval, so its loop must not start.
  cfg = Config({{"hostsInfo", "50ms"}, {"events", "abc"}, {"vcenterInfo", "1m"}});
  auto timer = std::make_shared<ManualTimer>();
  auto s = Make(timer, {"hostsInfo", "events", "asset"});
  Start(*s, reload.first);
  // Both loops must have recorded their wait before the intervals are compared, since they run on
  // threads of their own.
  ASSERT_TRUE(timer->WaitForWaits(2));

  std::map<std::string, Duration> waits;
  for (auto& [name, d] : timer->Waits()) waits[name] = d;
  EXPECT_EQ(waits, (std::map<std::string, Duration>{{"hostsInfo", 50ms}, {"events", 10min}}));
  EXPECT_THAT(lines->All(), HasSubstr("tx-start"));
  EXPECT_EQ(lines->Count("INFO   started broadcast loop for hostsInfoBroadcaster with 50ms timeout"), 1);
  EXPECT_EQ(lines->Count("INFO   started broadcast loop for eventsBroadcaster with 10m0s timeout"), 1);
  for (auto name : kBroadcasterNames) {
    SCOPED_TRACE(std::string(name));
    // vcenterInfo counts as configured here although it does not run; it is reported by the
    // separate line checked after this loop.
    const bool configured = name == "hostsInfo" || name == "events" || name == "vcenterInfo";
    EXPECT_EQ(lines->Count(std::string("WARN   ") + std::string(name) +
                           "Broadcaster: undefined broadcast interval, broadcaster is disabled!"),
              configured ? 0 : 1);
  }
  EXPECT_EQ(lines->Count("vcenterInfoBroadcaster: no broadcaster available"), 1);

  ASSERT_TRUE(timer->Fire("hostsInfo"));
  ASSERT_TRUE(fakes_["hostsInfo"]->WaitStarted(1));
  // This tick is taken only when the loop is back in its wait, that is, after the first broadcast
  // has returned.
  ASSERT_TRUE(timer->Fire("hostsInfo"));
  ASSERT_TRUE(fakes_["hostsInfo"]->WaitFinished(2));
  auto txs = fakes_["hostsInfo"]->Txs();
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(txs[0].size(), 36u);
  EXPECT_NE(txs[0], txs[1]) << "every broadcast gets a fresh transaction id";
  for (const auto& l : lines->Lines()) {
    if (l.find("Genrating new transation ID") != std::string::npos) {
      EXPECT_THAT(l, HasSubstr(" tx-start ")) << "loop entries carry the start's transaction id";
    }
  }
  EXPECT_EQ(lines->Count("Genrating new transation ID " + txs[1] + " for hostsInfo"), 1);
  // The events loop is waiting too but was never fired, so a tick for one name must not wake
  // another.
  EXPECT_TRUE(fakes_["events"]->Txs().empty());
  for (auto& [name, f] : fakes_) {
    if (name != "hostsInfo") {
      EXPECT_TRUE(f->Txs().empty()) << name;
    }
  }

  shutdown.second();
  // Join comes before the log checks, because the loops write their closing lines while they end.
  s->Join();
  EXPECT_EQ(lines->Count("INFO   hostsInfoBroadcaster: cancel signal received"), 1);
  EXPECT_EQ(lines->Count("INFO   eventsBroadcaster: cancel signal received"), 1);
  EXPECT_EQ(tablesBuilt, 1);
}

TEST_F(SchedulerTest, FailedBroadcastIsLoggedAndTheLoopGoesOn) {
  cfg = Config({{"asset", "1m"}});
  auto timer = std::make_shared<ManualTimer>();
  auto s = Make(timer);
  // Only the first broadcast fails; the second finds the error queue empty and succeeds, which
  // gives one ERROR and one DEBUG line below.
  fakes_["asset"]->FailNext(Wrap(Error::New("no hosts"), "failed to get asset information"));
  Start(*s, reload.first);
  ASSERT_TRUE(timer->Fire("asset"));
  ASSERT_TRUE(timer->Fire("asset"));
  ASSERT_TRUE(fakes_["asset"]->WaitFinished(2));
  // WaitFinished(2) can return before the loop has logged the second result. The third wait is
  // recorded only when the loop has come round again, so by then both lines are written.
  ASSERT_TRUE(timer->WaitForWaits(3));
  EXPECT_EQ(lines->Count("ERROR  BroadcastError assetBroadcaster: error - failed to get asset information: no hosts"), 1);
  EXPECT_EQ(lines->Count("DEBUG  assetBroadcaster: message broadcast successful"), 1);
  reload.second();
  s->Join();
  EXPECT_EQ(lines->Count("INFO   asset Broadcaster: reload signal received"), 1);
}

TEST_F(SchedulerTest, ReloadDuringABroadcastLetsItFinishThenEndsTheLoop) {
  // Two loops meet the reload in different states: relations in the middle of a broadcast,
  // services idle in its timer.
  cfg = Config({{"relations", "1m"}, {"services", "1m"}});
  auto timer = std::make_shared<ManualTimer>();
  auto s = Make(timer);
  auto gate = Chan<bool>::Make();
  fakes_["relations"]->Hold(gate);
  Start(*s, reload.first);
  ASSERT_TRUE(timer->Fire("relations"));
  // Without this the reload could arrive before the broadcast has begun, and the test would not
  // cover the case it is for.
  ASSERT_TRUE(fakes_["relations"]->WaitStarted(1));

  reload.second();
  // The broadcast runs on under a context the reload does not end (a real broadcaster would stop
  // its collection when its context ended).
  ASSERT_EQ(fakes_["relations"]->Contexts().size(), 1u);
  EXPECT_FALSE(fakes_["relations"]->Contexts()[0].Cancelled()) << "the reload must not cut the broadcast";
  EXPECT_EQ(lines->Count("relations Broadcaster: reload signal received"), 0) << "the broadcast is still running";
  // Succeeds only if the fake is still receiving. Had its context ended, it would have left the
  // gate with an error.
  ASSERT_TRUE(gate.Send(true)) << "the broadcast still waits for its gate";
  s->Join();  // returns although the shutdown context is live: the loops ended on the reload
  EXPECT_EQ(fakes_["relations"]->Txs().size(), 1u);
  ASSERT_EQ(fakes_["relations"]->Results().size(), 1u);
  EXPECT_FALSE(fakes_["relations"]->Results()[0]) << "the broadcast finished, it was not cut short";
  EXPECT_EQ(lines->Count("INFO   relations Broadcaster: reload signal received"), 1);
  EXPECT_EQ(lines->Count("INFO   services Broadcaster: reload signal received"), 1);
  EXPECT_EQ(lines->Count("cancel signal received"), 0);
}

TEST_F(SchedulerTest, RealTimerArmsAfterEachBroadcastReturns) {
  cfg = Config({{"sensors", "40ms"}});
  auto s = Make(nullptr);
  // With 60ms of work and a 40ms interval, starts lie at least 100ms apart if the timer is armed
  // after the broadcast returns. Armed before it, they could be closer.
  fakes_["sensors"]->Work(60ms);
  const auto started = Steady::now();
  Start(*s, reload.first);
  ASSERT_TRUE(fakes_["sensors"]->WaitFinished(3));
  shutdown.second();
  s->Join();
  auto at = fakes_["sensors"]->Starts();
  // At least three, since a fourth broadcast may begin before the shutdown takes effect. The time
  // checks are lower bounds as well, so a slow machine cannot fail them.
  ASSERT_GE(at.size(), 3u);
  EXPECT_GE(at[0] - started, 40ms) << "the first broadcast comes one full interval after the start";
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 100ms) << "interval plus broadcast time";
  EXPECT_EQ(lines->Count("sensorsBroadcaster: cancel signal received"), 1);
}

TEST_F(SchedulerTest, ListenerRestartsOnEveryHostsChangeUntilReload) {
  cfg = Config({}, true);
  auto reloadEvent = Chan<bool>::Make();
  auto s = Make(std::make_shared<ManualTimer>());
  Start(*s, reload.first, reloadEvent);
  ASSERT_TRUE(listener->WaitStarts(1));

  // Sent only after the first listener has started, so that the signal causes a restart and each
  // start can be matched to its cause.
  ASSERT_TRUE(reloadEvent.Send(true));
  ASSERT_TRUE(listener->WaitStarts(2));
  ASSERT_TRUE(reloadEvent.Send(true));
  ASSERT_TRUE(listener->WaitStarts(3));
  auto starts = listener->Starts();
  // A restart ends the context of the listener it replaces, so only the newest one is live.
  EXPECT_TRUE(starts[0].Cancelled());
  EXPECT_TRUE(starts[1].Cancelled());
  EXPECT_FALSE(starts[2].Cancelled());
  EXPECT_EQ(listener->Txs(), std::vector<std::string>(3, "tx-start"));
  EXPECT_EQ(listener->Relations(), std::vector<std::string>(3, "/relations"));

  // A new start after a reload: only its own restart task takes the queue's values.
  reload.second();
  EXPECT_TRUE(starts[2].Cancelled());
  s->Join();
  // A cancelled context stays cancelled, so the second start needs a new one. The scheduler and
  // the signal channel are the same as before.
  auto second = WithCancel(Context::Background());
  Start(*s, second.first, reloadEvent);
  ASSERT_TRUE(listener->WaitStarts(4));
  ASSERT_TRUE(reloadEvent.Send(true));
  ASSERT_TRUE(listener->WaitStarts(5));
  starts = listener->Starts();
  EXPECT_TRUE(starts[3].Cancelled());
  EXPECT_FALSE(starts[4].Cancelled());
  // One build per Start, not per restart: five listener starts came from two builds.
  EXPECT_EQ(listenersBuilt, 2);
  second.second();
  s->Join();
}

TEST_F(SchedulerTest, NoListenerAndNoRestartTaskWhenRealTimeEventsAreOff) {
  cfg = Config({}, false);
  auto reloadEvent = Chan<bool>::Make();
  auto s = Make(std::make_shared<ManualTimer>());
  Start(*s, reload.first, reloadEvent);
  s->Join();  // nothing was started, so this returns with every context live
  EXPECT_EQ(listenersBuilt, 0);
  // TrySend does not wait, so false means that no task is receiving on the channel.
  EXPECT_FALSE(reloadEvent.TrySend(true)) << "nobody takes the hosts-change signal";
  // The searched text leaves out the broadcaster's name, so the count adds up the lines of all
  // names; none has an interval here.
  EXPECT_EQ(lines->Count("Broadcaster: undefined broadcast interval, broadcaster is disabled!"), 13);
}

}  // namespace
}  // namespace vmwp::broadcast
