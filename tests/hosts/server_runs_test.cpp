// The runs of one facade operation, one task per server: a held server holds back only its own
// hosts, its records come once with the first run after it answered, and no second collection
// of it starts meanwhile.
#include "hosts/server_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fakes/capture_log.h"

namespace vmwp::hosts {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// h1 and h3 are behind the vCenter "vc"; every other host is its own server. A host whose
// address starts with "bad" fails.
model::Host H(const std::string& address) {
  model::Host h;
  h.Address = address;
  h.UUID = "uuid-" + address;
  h.Username = "user";
  if (address == "h1" || address == "h3") h.VCenterIP = "vc";
  return h;
}

std::vector<model::Host> Hosts(const std::vector<std::string>& addresses) {
  std::vector<model::Host> out;
  for (const auto& a : addresses) out.push_back(H(a));
  return out;
}

// A log writer that a test can wait on for a line.
class lineWaiter final : public logger::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  int Count(std::string_view needle) {
    std::lock_guard lk(mu_);
    return countLocked(needle);
  }
  bool WaitCount(std::string_view needle, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return countLocked(needle) >= n; });
  }

 private:
  int countLocked(std::string_view needle) {
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The scripted servers: each group collection records one item per host (its address), after
// waiting while its server is held.
class servers {
 public:
  explicit servers(std::set<std::string> held) : held_(std::move(held)) {}

  GroupOutcome<std::string> Collect(const Context& ctx, const ServerGroup& g) {
    CancelHook wake(ctx, [this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock lk(mu_);
      ++started_[g.server];
      maxRunning_ = std::max(maxRunning_, ++running_);
      cv_.notify_all();
      cv_.wait(lk, [&] { return !held_.count(g.server) || ctx.Cancelled(); });
      --running_;
    }
    GroupOutcome<std::string> out;
    if (ctx.Cancelled()) return out;
    for (size_t i = 0; i < g.hosts.size(); ++i) {
      if (g.hosts[i].Address.rfind("bad", 0) == 0) {
        ++out.report.Failed;
      } else {
        out.items.emplace_back(i, g.hosts[i].Address);
      }
    }
    return out;
  }
  void Release(const std::string& server) {
    std::lock_guard lk(mu_);
    held_.erase(server);
    cv_.notify_all();
  }
  bool WaitStarted(const std::string& server, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return started_[server] >= n; });
  }
  std::map<std::string, int> Started() {
    std::lock_guard lk(mu_);
    return started_;
  }
  int MaxRunning() {
    std::lock_guard lk(mu_);
    return maxRunning_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::map<std::string, int> started_;
  int running_ = 0;
  int maxRunning_ = 0;
};

class ServerRunsTest : public ::testing::Test {
 protected:
  ServerRunsTest() {
    log_ = fakes::CaptureLogger().first;
    log_->SetWriter(lines_);
  }

  static ServerRuns<std::string>::Collect With(servers& s) {
    return [&s](const Context& ctx, const ServerGroup& g) { return s.Collect(ctx, g); };
  }

  logger::Log* log_ = nullptr;
  std::shared_ptr<lineWaiter> lines_ = std::make_shared<lineWaiter>();
};

TEST(GroupByServer, OneGroupPerServerAndUserInTheOrderOfTheirFirstHosts) {
  std::vector<model::Host> list = Hosts({"h1", "h2", "h3", "h4"});
  model::Host other = H("h5");
  other.VCenterIP = "vc";
  other.Username = "someone-else";
  list.push_back(other);
  std::vector<ServerGroup> groups = GroupByServer(list);
  std::vector<std::string> got;
  for (const auto& g : groups) {
    std::string s = g.server + ":";
    for (const auto& h : g.hosts) s += " " + h.Address;
    got.push_back(s);
  }
  EXPECT_THAT(got, ElementsAreArray({"vc: h1 h3", "h2: h2", "h4: h4", "vc: h5"}));
}

// One step of a case: a run over `list` (empty: h1 to h4), after letting `release` answer.
struct Step {
  std::string release{};  // a held server that answers before this run; the run comes once it ended
  std::vector<std::string> list{};
  std::vector<std::string> want{};  // the run's records
  int waiting = 0;
  int failed = 0;
};

struct Case {
  const char* name;
  std::set<std::string> held;  // servers that hold their collections until released
  std::vector<Step> runs;
  std::map<std::string, int> started;  // collections each server started in all
  int slowWarnings = 0;
};

TEST_F(ServerRunsTest, AHeldServerHoldsBackOnlyItsHostsAndItsRecordsComeOnceLater) {
  const std::vector<Case> cases = {
      {"every server answers: the records in the order of the list",
       {},
       {{.want = {"h1", "h2", "h3", "h4"}}},
       {{"vc", 1}, {"h2", 1}, {"h4", 1}},
       0},
      {"a failed host is counted, the others of its run are kept",
       {},
       {{.list = {"h1", "bad5", "h3"}, .want = {"h1", "h3"}, .failed = 1}},
       {{"vc", 1}, {"bad5", 1}},
       0},
      {"a held server: its hosts wait, no second collection of it starts, its records come once with the first "
       "run after it answered, and the run after that collects it again",
       {"vc"},
       {{.want = {"h2", "h4"}, .waiting = 2},
        {.want = {"h2", "h4"}, .waiting = 2},
        {.release = "vc", .want = {"h1", "h2", "h3", "h4"}},
        {.want = {"h1", "h2", "h3", "h4"}}},
       {{"vc", 2}, {"h2", 4}, {"h4", 4}},
       1},
      {"late records of a host that left the list are dropped, those of its neighbours kept",
       {"vc"},
       {{.want = {"h2", "h4"}, .waiting = 2}, {.release = "vc", .list = {"h1", "h2", "h4"}, .want = {"h1", "h2", "h4"}}},
       {{"vc", 1}, {"h2", 2}, {"h4", 2}},
       1},
      {"late records whose whole group left the list are dropped",
       {"vc"},
       {{.want = {"h2", "h4"}, .waiting = 2}, {.release = "vc", .list = {"h2", "h4"}, .want = {"h2", "h4"}}},
       {{"vc", 1}, {"h2", 2}, {"h4", 2}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("op") + std::to_string(&c - cases.data());
    servers s(c.held);
    ServerRuns<std::string> runs(*log_, Context::Background(), name, {.atOnce = 8, .wait = 300ms});
    int ended = 0;
    for (const Step& step : c.runs) {
      if (!step.release.empty()) {
        s.Release(step.release);
        ASSERT_TRUE(lines_->WaitCount("ended its " + name + " collection", ++ended));
      }
      RunOutcome<std::string> got =
          runs.Run("tx", Hosts(step.list.empty() ? std::vector<std::string>{"h1", "h2", "h3", "h4"} : step.list),
                   With(s));
      EXPECT_THAT(got.items, ElementsAreArray(step.want));
      EXPECT_EQ(got.report.Waiting, step.waiting);
      EXPECT_EQ(got.report.Failed, step.failed);
    }
    EXPECT_EQ(s.Started(), c.started);
    EXPECT_EQ(lines_->Count("server vc is slow: its " + name + " collection has not ended after"),
              c.slowWarnings);
    for (const auto& server : c.held) s.Release(server);
  }
}

TEST_F(ServerRunsTest, WithoutABoundARunWaitsForEveryServer) {
  servers s({"vc"});
  ServerRuns<std::string> runs(*log_, Context::Background(), "on-demand", {.atOnce = 8, .wait = std::nullopt});
  auto run = std::async(std::launch::async, [&] { return runs.Run("tx", Hosts({"h1", "h2", "h3", "h4"}), With(s)); });
  ASSERT_TRUE(s.WaitStarted("vc", 1));
  ASSERT_TRUE(s.WaitStarted("h2", 1));
  s.Release("vc");
  RunOutcome<std::string> got = run.get();
  EXPECT_THAT(got.items, ElementsAreArray({"h1", "h2", "h3", "h4"}));
  EXPECT_EQ(got.report.Waiting, 0);
  EXPECT_EQ(lines_->Count("is slow"), 0);
}

// More servers than a run collects at once, all held: the run starts only as many, and the
// next run starts the ones the first never started while the held ones are still in flight.
TEST_F(ServerRunsTest, ARunCollectsAtMostItsBoundOfServersAtOnce) {
  servers s({"a", "b", "c", "d"});
  ServerRuns<std::string> runs(*log_, Context::Background(), "bounded", {.atOnce = 2, .wait = 300ms});
  RunOutcome<std::string> first = runs.Run("tx1", Hosts({"a", "b", "c", "d"}), With(s));
  EXPECT_TRUE(first.items.empty());
  EXPECT_EQ(first.report.Waiting, 4);
  auto started = s.Started();
  EXPECT_LE(started["a"] + started["b"] + started["c"] + started["d"], 2);
  EXPECT_LE(s.MaxRunning(), 2);

  for (const char* server : {"a", "b", "c", "d"}) s.Release(server);
  ASSERT_TRUE(lines_->WaitCount("ended its bounded collection", started["a"] + started["b"] + started["c"] + started["d"]));
  RunOutcome<std::string> second = runs.Run("tx2", Hosts({"a", "b", "c", "d"}), With(s));
  EXPECT_THAT(second.items, ElementsAreArray({"a", "b", "c", "d"}));
  EXPECT_EQ(second.report.Waiting, 0);
  EXPECT_EQ(s.Started(), (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}));
  EXPECT_LE(s.MaxRunning(), 2);
}

// The stop ends a run that waits for a held server at once, and the held collection with it;
// destroying the runs afterwards waits for nothing.
TEST_F(ServerRunsTest, AStopEndsTheRunAndTheHeldCollectionsAtOnce) {
  servers s({"vc"});
  auto [stop, cancel] = WithCancel(Context::Background());
  auto runs = std::make_unique<ServerRuns<std::string>>(*log_, stop, "stopped",
                                                        ServerRunOptions{.atOnce = 8, .wait = std::nullopt});
  auto run = std::async(std::launch::async, [&] { return runs->Run("tx", Hosts({"h1", "h2", "h3"}), With(s)); });
  ASSERT_TRUE(s.WaitStarted("vc", 1));
  ASSERT_TRUE(s.WaitStarted("h2", 1));
  cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  RunOutcome<std::string> got = run.get();
  EXPECT_THAT(got.items, ::testing::Not(::testing::Contains("h1")));
  runs.reset();
  EXPECT_EQ(lines_->Count("is slow"), 0) << "a stop is no slow server";
}

// Destroying the runs ends the collections they left in the background, without a stop.
TEST_F(ServerRunsTest, DestroyingTheRunsEndsTheirBackgroundCollections) {
  servers s({"vc"});
  auto runs = std::make_unique<ServerRuns<std::string>>(*log_, Context::Background(), "destroyed",
                                                        ServerRunOptions{.atOnce = 8, .wait = 300ms});
  RunOutcome<std::string> got = runs->Run("tx", Hosts({"h1", "h2"}), With(s));
  EXPECT_THAT(got.items, ElementsAreArray({"h2"}));
  EXPECT_THAT(lines_->Count("server vc is slow"), 1);
  runs.reset();  // returns only once the held collection saw its context end
  EXPECT_EQ(s.Started()["vc"], 1);
}

}  // namespace
}  // namespace vmwp::hosts
