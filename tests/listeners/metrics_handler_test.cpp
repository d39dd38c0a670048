// Data requests: the answer comes at once, the data after the delay from a task of the given
// group, every record sent without change detection; failures and a stop during the delay.
#include "listeners/metrics_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "support/fakes/capture_log.h"

namespace vmwp::listeners {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace sm = resourceModel::serverMonitoring;

// One message as the broadcaster received it. The JSON payload and the second string are not kept;
// `at` is taken inside the call, so a test can measure how long after the request the message went
// out.
struct Sent {
  std::string group;
  agent::ExtraHeaders headers;
  bool validate;
  std::chrono::steady_clock::time_point at;
};

// Messages arrive from a task of the group while the test thread may be asking for the list, so
// the list is guarded by a mutex. `refused` is filled in by a test before it makes its request.
class RecordingBroadcaster final : public broadcast::BroadcasterSer {
 public:
  broadcast::Delivery BroadcastToAgentCore(std::string_view group, std::string_view, const agent::ExtraHeaders& headers,
                                           const agent::JSONValue&, bool validate) override {
    std::lock_guard<std::mutex> lk(mu_);
    // Recorded before the result is decided, so a refused message is listed by All() as well.
    sent_.push_back({std::string(group), headers, validate, std::chrono::steady_clock::now()});
    // at() throws when the header is absent, so a message without a host id cannot pass unnoticed.
    // With refused = {"host-2"}, a message for host-2 counts 1 and gives kFailed, while host-1
    // counts 0 and gives kAccepted.
    return refused.count(headers.at("Zelbarine-Esxi-Host-Id")) ? broadcast::Delivery::kFailed
                                                               : broadcast::Delivery::kAccepted;
  }
  std::set<std::string> refused;  // host ids whose messages the core does not accept
  // Returns a copy made under the lock, so the caller can walk it while a task is still sending.
  std::vector<Sent> All() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// A facade that answers what the test set.
class FakeFacade final : public hosts::Metrics {
 public:
  // Shared by the methods that return a Result. It starts as a success without records; assigning
  // an Error makes those methods fail.
  Result<model::Metrics> monitoring = model::Metrics{};
  // Shared by the methods that return model::Collected; the second part of their answer stays
  // empty.
  std::vector<model::NonVirtualizationData> collected;
  // Has no lock of its own, so it is read after tasks.Join().
  std::vector<std::string> accepted;  // host ids of the events records handed back as accepted

  model::Collected Asset(const std::string&) override { return {collected, {}}; }
  Result<model::Metrics> Datastores(const std::string&) override { return monitoring; }
  Result<model::Metrics> Events(const std::string&) override { return monitoring; }
  void EventsAccepted(const std::string&, const sm::HostData& r) override { accepted.push_back(r.UUID); }
  model::Collected HostInventory(const std::string&) override { return {collected, {}}; }
  Result<model::Metrics> HostServices(const std::string&) override { return monitoring; }
  model::Collected HostsGenericPerformance(const std::string&, const model::PerformanceCounterConfig&) override {
    return {collected, {}};
  }
  model::Collected HostsPerformance(const std::string&) override { return {collected, {}}; }
  Result<model::Metrics> Performance(const std::string&) override { return monitoring; }
  model::Collected Relations(const std::string&) override { return {collected, {}}; }
  Result<model::Metrics> Sensors(const std::string&) override { return monitoring; }
  model::Collected Systemstate(const std::string&) override { return {collected, {}}; }
  Error HandlePowerAction(const Context&, const std::string&, const vmware::ManageActions&) override { return {}; }
  void StartRealTimeEventListener(const Context&, const std::string&, Chan<vmware::EventChangeData>,
                                  const config::BrokerPath&) override {}
};

std::shared_ptr<sm::HostData> Record(const std::string& uuid, const std::string& group) {
  auto r = std::make_shared<sm::HostData>();
  r->UUID = uuid;
  r->IPAddress = "10.0.0." + uuid.substr(uuid.size() - 1);
  r->RegID = "reg-" + uuid;
  r->MonitoringGroupType = group;
  return r;
}

class MetricsHandlerTest : public ::testing::Test {
 protected:
  MetricsHandlerTest() {
    auto [l, w] = fakes::CaptureLogger();
    log = l;
    lines = w;
    shutdown = WithCancel(Context::Background());
  }
  // Cancel comes before Join: a task still in its delay would otherwise hold the destructor for
  // the whole delay, one hour in the stop test. Both happen in the destructor body, while the
  // facade, the broadcaster and the log are still alive for a running task.
  ~MetricsHandlerTest() override {
    shutdown.second();
    tasks.Join();
  }
  // `broker` is the value the tests expect back in the Zelbarine-Plugin-Broker-Path header. The
  // 200ms delay is long enough to see that nothing is sent before the answer, and short enough to
  // wait out.
  Metrics Handler(const std::string& broker) {
    return Metrics(facade, common, "/vmware/data", broker, tasks, shutdown.first, *log, 200ms);
  }
  // The id is put both in the header and in TransactionID, so the request looks the same whichever
  // of the two a handler reads.
  static protocol::Request Req(const std::string& tx) {
    protocol::Request r;
    r.Headers.SetKeyValue("X-Request-Id", tx);
    r.TransactionID = tx;
    return r;
  }

  std::shared_ptr<FakeFacade> facade = std::make_shared<FakeFacade>();
  std::shared_ptr<RecordingBroadcaster> common = std::make_shared<RecordingBroadcaster>();
  TaskGroup tasks;
  std::pair<Context, CancelFunc> shutdown;
  logger::Log* log = nullptr;
  std::shared_ptr<fakes::CaptureWriter> lines;
};

TEST_F(MetricsHandlerTest, AnswersAtOnceAndSendsEveryRecordAfterTheDelay) {
  facade->monitoring = model::Metrics{{Record("host-1", "VMWareServices"), Record("host-2", "VMWareServices")}, {}};
  Metrics h = Handler("/service");
  // Taken before the call, so the delay starts later than this moment and the 200ms lower bound
  // below holds on a slow machine too.
  const auto asked = std::chrono::steady_clock::now();
  auto r = h.HostServices(Req("tx-svc"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 204);
  EXPECT_EQ(r->Headers.GetKeyValue("Zelbarine-Plugin-Broker-Path"), "/service");
  EXPECT_EQ(r->Headers.GetKeyValue("X-Request-Id"), "tx-svc");
  // Looks at the list while the delay is still running; a handler that sent before answering would
  // already have two entries here.
  EXPECT_TRUE(common->All().empty());

  // Join returns when the delayed task has ended, so the list is complete without sleeping or
  // polling.
  tasks.Join();
  auto sent = common->All();
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string uuid = "host-" + std::to_string(i + 1);
    EXPECT_EQ(sent[i].group, "VMWareServices");
    EXPECT_FALSE(sent[i].validate) << "asked for: sent even when unchanged";
    EXPECT_GE(sent[i].at - asked, 200ms);
    // The whole map is compared, so an additional header fails the test just as a missing one
    // does.
    EXPECT_EQ(sent[i].headers, (agent::ExtraHeaders{{"Zelbarine-Esxi-Host-Id", uuid},
                                                     {"Zelbarine-Ipaddress", "10.0.0." + std::to_string(i + 1)},
                                                     {"Zelbarine-Regid", "reg-" + uuid},
                                                     {"Zelbarine-Plugin-Broker-Path", "/service"},
                                                     {"X-Request-Id", "tx-svc"}}));
  }
}

TEST_F(MetricsHandlerTest, EventsTheCoreAcceptedMoveTheirHostsWindowOn) {
  // The pointer is passed by value but still refers to the same record, so the window end is set
  // on the record that is returned.
  auto window = [](std::shared_ptr<sm::HostData> r) {
    r->EventsWindowEnd = Time::FromUnix(1767225600);
    return r;
  };
  // Three cases in one answer: host-1 has a window and is accepted, host-2 has a window and is
  // refused, host-3 is accepted but has no window.
  facade->monitoring =
      model::Metrics{{window(Record("host-1", "VMWareEvent")), window(Record("host-2", "VMWareEvent")),
                      Record("host-3", "VMWareEvent")},
                     {}};
  common->refused = {"host-2"};
  Metrics h = Handler("/events");
  ASSERT_EQ(h.Events(Req("tx-ev"))->Status, 204);
  tasks.Join();
  // Three messages, although the second was refused: a refusal does not keep the records behind it
  // from being sent.
  EXPECT_EQ(common->All().size(), 3u);
  EXPECT_EQ(facade->accepted, std::vector<std::string>{"host-1"})
      << "refused: read again next time; without a window: nothing to move";
}

TEST_F(MetricsHandlerTest, FailedCollectionIsTheHandlersErrorAndSendsNothing) {
  // The collection runs inside the handler call, before the delay, which is why its error can be
  // returned to the requester instead of a 204.
  facade->monitoring = Error::New("no hosts found for monitoring performance broadcaster");
  Metrics h = Handler("/performance");
  auto r = h.Performance(Req("tx-perf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no hosts found for monitoring performance broadcaster");
  EXPECT_THAT(lines->All(), HasSubstr("DataNotRetrivedErr Retrieving performance metrics error: no hosts found"));
  // Joined first, so that a message sent late by a task would be seen by the check that follows.
  tasks.Join();
  EXPECT_TRUE(common->All().empty());
}

TEST_F(MetricsHandlerTest, CollectedItemsKeepTheirHeadersAndAnEmptyResultSendsNothing) {
  Metrics h = Handler("/asset");
  // Nothing has been put in `collected` yet. An empty collection is still answered with 204; it is
  // not an error.
  ASSERT_EQ(h.Asset(Req("tx-empty"))->Status, 204);
  tasks.Join();
  EXPECT_TRUE(common->All().empty());

  model::NonVirtualizationData item;
  item.Header = {{"Zelbarine-Esxi-Host-Id", "host-1"}, {"Zelbarine-Ipaddress", "10.0.0.1"}, {"Zelbarine-Regid", "r"}};
  // The previous task was joined above, so the facade can be changed here without a task reading
  // it at the same time.
  facade->collected = {item};
  ASSERT_EQ(h.Asset(Req("tx-asset"))->Status, 204);
  tasks.Join();
  auto sent = common->All();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].group, "");
  EXPECT_FALSE(sent[0].validate);
  // The three headers of the item come through unchanged, and the handler adds the broker path and
  // the request id to them.
  EXPECT_EQ(sent[0].headers, (agent::ExtraHeaders{{"Zelbarine-Esxi-Host-Id", "host-1"},
                                                  {"Zelbarine-Ipaddress", "10.0.0.1"},
                                                  {"Zelbarine-Regid", "r"},
                                                  {"Zelbarine-Plugin-Broker-Path", "/asset"},
                                                  {"X-Request-Id", "tx-asset"}}));
}

TEST_F(MetricsHandlerTest, StopDuringTheDelaySendsNothingAndEndsTheTask) {
  facade->monitoring = model::Metrics{{Record("host-1", "VMWareSensor")}, {}};
  // Built directly instead of through Handler() to get a delay of one hour: Join can then return
  // within 5s only if the stop cuts the delay short.
  Metrics h(facade, common, "/vmware/data", "/sensor", tasks, shutdown.first, *log, 1h);
  ASSERT_EQ(h.Sensors(Req("tx-s"))->Status, 204);
  // The fixture's destructor calls this cancel operation again, so it has to tolerate a second
  // call.
  shutdown.second();
  const auto t0 = std::chrono::steady_clock::now();
  tasks.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(common->All().empty());
}

}  // namespace
}  // namespace vmwp::listeners
