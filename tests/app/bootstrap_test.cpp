// Bootstrap in this process with a hosts service of the test's own (through the replaceable
// constructor): how a run is stopped once its serving loop has ended, or when its start fails.
#include "app/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>

#include "app/args.h"
#include "common/pipes/pipe.h"
#include "hosts/service.h"
#include "support/fakes/capture_log.h"
#include "support/proc/process.h"
#include "testutil/fake_core.h"

namespace vmwp::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What the hosts service saw of the stop, in order.
struct Record {
  // Guards events and release. cv is notified after a change to either, so each waiter rechecks
  // its own condition.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool release = false;  // a held Shutdown may return

  void Add(std::string e) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lk(mu);
    return events;
  }
  bool WaitFor(const std::string& e, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  // release is set under the lock, so a Shutdown between its check and its wait cannot miss the
  // wake-up. It stays set, and a later held Shutdown returns at once.
  void Release() {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
    cv.notify_all();
  }
};

// Writes its shutdown and its destruction into the shared Record. It shares ownership of the
// Record because a held instance can outlive Bootstrap's return.
class FakeManager final : public hosts::Manager {
 public:
  FakeManager(std::shared_ptr<Record> r, bool hold) : r_(std::move(r)), hold_(hold) {}
  ~FakeManager() override { r_->Add("released"); }

  Chan<hosts::rm::HostStatus> Disconnected() override { return disconnected_; }
  hosts::HostDataMap GetAllHosts() override { return {}; }
  Result<std::vector<hosts::rm::Server>> GetHostsInformation(const std::string&) override {
    return std::vector<hosts::rm::Server>{};
  }
  Chan<std::vector<model::Host>> Hosts(const std::string&) override { return {}; }
  void Shutdown(const std::string& tx) override {
    // Recorded before the hold, so a test sees the call even while it hangs. Add takes and frees
    // the mutex itself; calling it with lk held would deadlock.
    r_->Add("shutdown " + tx);
    if (!hold_) return;
    std::unique_lock<std::mutex> lk(r_->mu);
    r_->cv.wait(lk, [&] { return r_->release; });  // a server that does not answer
  }

 private:
  std::shared_ptr<Record> r_;
  bool hold_;
  Chan<hosts::rm::HostStatus> disconnected_ = Chan<hosts::rm::HostStatus>::Make();
};

// The hosts service constructor and the argument defaults are process-wide. SetUp saves both and
// TearDown puts them back, so one test's fakes and socket paths do not reach the next.
class BootstrapStop : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ctor_ = hosts::NewHostsService();
    saved_args_ = Defaults();
    Defaults().CoreToPluginPipe = dir_ / "in.sock";
    Defaults().PluginToCorePipe = dir_ / "out.sock";
    auto [log, capture] = fakes::CaptureLogger();
    log::SetHandle(*log);
    capture_ = capture;
    auto [shutdown, cancel] = WithCancel(Context::Background());
    shutdown_ = shutdown;
    cancel_ = cancel;
    auto [reload, cancel_reload] = WithCancel(Context::Background());
    reload_ctx_.Set(reload);
    reload_cancel_.Set(cancel_reload);
  }
  void TearDown() override {
    // The order matters: the cancel ends a serving loop that still runs, Release frees a held
    // Shutdown, and then the wait can finish. The globals are restored last, once Bootstrap has
    // returned.
    cancel_();
    record_->Release();
    // valid() is false when no run was started or when the test already took the result with
    // get(), so there is nothing to wait for.
    if (run_.valid()) run_.wait();
    hosts::NewHostsService() = saved_ctor_;
    Defaults() = saved_args_;
  }

  void UseFakeHosts(bool hold) {
    hosts::NewHostsService() = [r = record_, hold](const Context&, agent::Client&, const std::string&,
                                                   webfunction::WebFunctionService&, Chan<bool>, Chan<bool>,
                                                   Chan<bool>, hosts::IoCore) -> Result<std::unique_ptr<hosts::Manager>> {
      return std::unique_ptr<hosts::Manager>(std::make_unique<FakeManager>(r, hold));
    };
  }

  // Runs Bootstrap on a thread of its own; the fixture waits for it at the end.
  std::future<Error>& Start() {
    // launch::async forces a real thread; a deferred task would not start until get(), and
    // wait_for would not report it ready.
    run_ = std::async(std::launch::async, [this] {
      return Bootstrap(shutdown_, std::make_shared<config::Config>(), cancel_, reload_ctx_, reload_cancel_, "tx-run");
    });
    return run_;
  }

  // Waits until the serving loop takes a connection (the pipe is created on Bootstrap's thread).
  bool Serving() {
    return test::WaitFor([] { return pipes::GetPipeClient().DialPipe(Defaults().CoreToPluginPipe, 5s).ok(); }, 10s);
  }

  testutil::TempDir dir_;
  hosts::HostsServiceConstructor saved_ctor_;
  ArgDefaults saved_args_;
  std::shared_ptr<fakes::CaptureWriter> capture_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  Context shutdown_;
  CancelFunc cancel_;
  ContextHolder reload_ctx_;
  CancelHolder reload_cancel_;
  // Declared last and so destroyed first: the destructor of a future from std::async blocks until
  // the task is done, while the members that Bootstrap uses still exist.
  std::future<Error> run_;
};

TEST_F(BootstrapStop, AfterServingTheHostsServiceIsShutDownThenReleased) {
  UseFakeHosts(false);
  auto& run = Start();
  ASSERT_TRUE(Serving()) << capture_->Text();
  const Context reload = reload_ctx_.Get();
  cancel_();
  ASSERT_EQ(run.wait_for(2s), std::future_status::ready) << "Bootstrap returns once the run has stopped";
  Error err = run.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(record_->Events(), ::testing::ElementsAre("shutdown tx-run", "released"));
  EXPECT_TRUE(reload.Cancelled()) << "the reload context ends with the run";
  EXPECT_TRUE(capture_->Has("INFO   Stopping vmware plugin..."));
  EXPECT_TRUE(capture_->Has("INFO   vmware plugin stopped"));
  EXPECT_FALSE(std::filesystem::exists(Defaults().CoreToPluginPipe)) << "the served pipe is gone";
}

TEST_F(BootstrapStop, AStopThatHangsIsLeftBehindAfterItsLimit) {
  UseFakeHosts(true);
  auto& run = Start();
  ASSERT_TRUE(Serving()) << capture_->Text();
  auto t0 = std::chrono::steady_clock::now();
  cancel_();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(run.get());
  // The two bounds bracket the 4.5 s limit named in the log: under 4 s would mean the held
  // Shutdown was not waited for, 5 s or more that the limit was not kept.
  EXPECT_GE(took, 4s);
#if defined(VMWP_SANITIZED)
  EXPECT_LT(took, 7s);  // sanitized builds run the stop's bookkeeping several times slower
#else
  EXPECT_LT(took, 5s);
#endif
  EXPECT_TRUE(capture_->Has("vmware plugin did not stop within 4.5s; the process ends regardless"))
      << capture_->Text();
  // No "released" yet: the manager is still alive inside its blocked Shutdown.
  EXPECT_THAT(record_->Events(), ::testing::ElementsAre("shutdown tx-run"));
  // The stop goes on in the background once the server answers after all.
  record_->Release();
  EXPECT_TRUE(record_->WaitFor("released", 5s));
}

TEST_F(BootstrapStop, AFailedStartStopsWhatWasStarted) {
  struct Case {
    const char* name;
    hosts::HostsServiceConstructor ctor;
    std::string want;
  };
  // The generic lambdas accept the constructor's arguments whatever their types. Both spell out
  // the return type, since neither body yields it by itself.
  const Case cases[] = {
      {"an error", [](auto&&...) -> Result<std::unique_ptr<hosts::Manager>> { return Error::New("no hosts found on DC"); },
       "failed to create new hosts service: no hosts found on DC"},
      {"a fault", [](auto&&...) -> Result<std::unique_ptr<hosts::Manager>> { throw std::runtime_error("boom"); },
       "fatal error: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hosts::NewHostsService() = c.ctor;
    auto& run = Start();
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(run.get().Text(), c.want);
    // The test has not called cancel_, so the cancel comes from Bootstrap itself.
    EXPECT_TRUE(shutdown_.Cancelled());
    EXPECT_FALSE(std::filesystem::exists(Defaults().CoreToPluginPipe)) << "the served pipe is released";
    // The failed start cancelled the context. Without a fresh one the next case would begin
    // already stopped, and its Cancelled check would prove nothing.
    auto [shutdown, cancel] = WithCancel(Context::Background());
    shutdown_ = shutdown;
    cancel_ = cancel;
  }
}

}  // namespace
}  // namespace vmwp::app
