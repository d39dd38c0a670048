// The agent client against a real pipe listener: header sets, payload placement, failures.
#include "util/agent/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "common/protocol/headers.h"
#include "testutil/fake_core.h"
#include "testutil/system_texts.h"

namespace vmwp::agent {
namespace {

using namespace std::chrono_literals;
using protocol::Headers;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends through pipeClient to a FakeCore on a real pipe and compares the headers and body that
// arrived with complete expected sets. FakeCore records a request before it answers, so once a
// send has returned an answer, its request can be read from Received. Further tests provoke
// failures: a value that cannot be encoded, an absent pipe, a core that closes without answering
// and a full connection queue. The response builders and UnmarshalHostsData are plain calls
// checked without a pipe.
struct Tagged {
  std::string Tag;
  int N = 0;
};
// The unnamed pointer is not read; its type selects this overload. The fields appear in the JSON
// text in the order given here, "tag" before "n", which the expected strings depend on.
constexpr auto JsonFields(const Tagged*) {
  return std::tuple{json::Field("tag", &Tagged::Tag), json::Field("n", &Tagged::N)};
}

logger::Log& TestLog() {
  // Built on first use and left alive until the process ends, so clients on several threads can
  // hold a reference to it.
  static logger::Log* log = [] {
    logger::Config cfg;
    cfg.Name = "agent-client-test";
    cfg.Dest = logger::Destination::Discard;
    return *logger::Create(cfg);
  }();
  return *log;
}

class AgentClientTest : public ::testing::Test {
 protected:
  // Each member uses the ones above it: the core listens on pipe before the client is built.
  // Destruction runs the other way, so the core's thread has ended before the directory is
  // removed.
  testutil::TempDir dir;
  std::string pipe = dir / "core";
  testutil::FakeCore core{pipe};
  pipeClient client{TestLog(), pipe, "/vmware", "/heartbeat", "longRunningPlugin", true, 5s};

  // For tests that send a single request: waits for the first, then checks that no second has been
  // recorded. It uses EXPECT because ASSERT cannot be used in a function that returns a value, and
  // gives an empty request when none came, since back() on an empty vector is undefined.
  protocol::Request Only() {
    EXPECT_TRUE(core.WaitFor(1));
    auto got = core.Received();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? protocol::Request{} : got.back();
  }
};

// Builds an expected set with the same Headers class the core parses into, so the two compare with
// ==. Pointers from temporary strings in the case table remain valid during this call, because
// such temporaries live until the end of the full expression.
Headers H(std::initializer_list<std::pair<const char*, const char*>> kv) {
  Headers h;
  for (const auto& [k, v] : kv) h.SetKeyValue(k, v);
  return h;
}

TEST_F(AgentClientTest, HeaderSetsOfEachSend) {
  ASSERT_EQ(core.error(), "");
  const Tagged value{"<b>&x", 7};
  const std::string json_header = R"({"tag":"\u003cb\u003e\u0026x","n":7})";
  struct Case {
    const char* name;
    // The send is wrapped in a function so that it runs inside the loop below, one case at a time,
    // and not while the table is built.
    std::function<Result<protocol::Response>()> send;
    // The whole set is compared, so a header too many fails a case just as a missing one does.
    Headers want;
    // Set in each case of the table: an empty string means a body that is present and empty, which
    // differs from no body at all.
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"SendJSON",
       [&] { return client.SendJSON("tx-1", "/vmware/data", value); },
       H({{"Content-Length", "0"},
          {"User-Agent", "longRunningPlugin"},
          {"X-Request-Id", "tx-1"},
          {"Zelbarine-Plugin-Broker-Path", "/vmware"},
          {"Zelbarine-Plugin-Persist-Data", "true"},
          {"Zelbarine-Plugin-Task-Body", json_header.c_str()}}),
       ""},
      {"SendJSONWithExtraHeader keeps an extra broker path; the transaction id argument wins",
       [&] {
         // The extras are treated unevenly: the broker path given here replaces the client's
         // default, while the request id given here gives way to the "tx-2" argument.
         return client.SendJSONWithExtraHeader(
             "tx-2", "/vmware/registration", value,
             {{"Zelbarine-Plugin-Broker-Path", "/custom"}, {"X-Request-Id", "loses"}, {"Zelbarine-Esxi-Host-Id", "u1"}});
       },
       H({{"Content-Length", "0"},
          {"User-Agent", "longRunningPlugin"},
          {"X-Request-Id", "tx-2"},
          {"Zelbarine-Esxi-Host-Id", "u1"},
          {"Zelbarine-Plugin-Broker-Path", "/custom"},
          {"Zelbarine-Plugin-Persist-Data", "true"},
          {"Zelbarine-Plugin-Task-Body", json_header.c_str()}}),
       ""},
      {"SendJSONWithExtraHeader without a value sends null and the default broker path",
       [&] {
         // A null value is still encoded, as the text null, and the task body header is sent with
         // it. The broker path falls back to the "/vmware" given to the client's constructor.
         return client.SendJSONWithExtraHeader("tx-3", "/vmware/webfunction", nullptr,
                                               {{"Zelbarine-Plugin-Web-Function-Name", "GetVmwareHosts"}});
       },
       H({{"Content-Length", "0"},
          {"User-Agent", "longRunningPlugin"},
          {"X-Request-Id", "tx-3"},
          {"Zelbarine-Plugin-Broker-Path", "/vmware"},
          {"Zelbarine-Plugin-Persist-Data", "true"},
          {"Zelbarine-Plugin-Task-Body", "null"},
          {"Zelbarine-Plugin-Web-Function-Name", "GetVmwareHosts"}}),
       ""},
      {"SendHeartBeatToAgentCore: JSON body with its newline, heartbeat broker path wins",
       [&] {
         // The precedence is the reverse of the case above: the client's heartbeat path and user
         // agent replace the extras, but the request id from the extras stays and "tx-4" is not
         // sent. Content-Length is 36 + 1 = 37, for the JSON text and its newline.
         return client.SendHeartBeatToAgentCore("tx-4", "/vmware/heartbeat", value,
                                                {{"Zelbarine-Plugin-Broker-Path", "/custom"},
                                                 {"User-Agent", "loses"},
                                                 {"X-Request-Id", "from-extra"}});
       },
       H({{"Content-Length", std::to_string(json_header.size() + 1).c_str()},
          {"User-Agent", "longRunningPlugin"},
          {"X-Request-Id", "from-extra"},
          {"Zelbarine-Plugin-Broker-Path", "/heartbeat"},
          {"Zelbarine-Plugin-Persist-Data", "true"}}),
       json_header + "\n"},
      {"SendHeartBeatToAgentCore adds no request id of its own",
       [&] { return client.SendHeartBeatToAgentCore("tx-5", "/vmware/heartbeat", value, {}); },
       H({{"Content-Length", std::to_string(json_header.size() + 1).c_str()},
          {"User-Agent", "longRunningPlugin"},
          {"Zelbarine-Plugin-Broker-Path", "/heartbeat"},
          {"Zelbarine-Plugin-Persist-Data", "true"}}),
       json_header + "\n"},
      {"Send: the bytes and the request id, no user agent or broker path of its own",
       [&] { return client.Send("tx-6", "/vmware/data", "open x: permission denied"); },
       H({{"Content-Length", "0"},
          {"User-Agent", "vmwp-http-client/1.1"},
          {"X-Request-Id", "tx-6"},
          {"Zelbarine-Plugin-Task-Body", "open x: permission denied"}}),
       ""},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = c.send();
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body, "ok");
    // n counts the sends so far over all cases, since the core keeps all requests. Waiting for the
    // new total makes back() the request of this case.
    ASSERT_TRUE(core.WaitFor(++n));
    auto got = core.Received().back();
    EXPECT_EQ(got.Headers, c.want);
    EXPECT_EQ(got.Body, c.body);
  }
  // Requests are stored in the order of the table, so indexes 0 and 1 are the SendJSON case and
  // the first case with extra headers.
  auto paths = core.Received();
  EXPECT_EQ(paths[0].Path, "/vmware/data");
  EXPECT_EQ(paths[1].Path, "/vmware/registration");
}

TEST_F(AgentClientTest, PersistFlagAndUserAgentSetters) {
  // Both setters change the client itself, so they apply to sends made after them; the fixture had
  // started with true and "longRunningPlugin".
  client.DataPersist(false);
  client.SetUserAgent("other");
  ASSERT_TRUE(client.SendJSON("tx", "/p", 1));
  auto got = Only();
  EXPECT_EQ(got.Headers.GetKeyValue("Zelbarine-Plugin-Persist-Data"), "false");
  EXPECT_EQ(got.Headers.GetKeyValue("User-Agent"), "other");
  EXPECT_EQ(got.Headers.GetKeyValue("Zelbarine-Plugin-Task-Body"), "1");
}

TEST_F(AgentClientTest, SendRequestTakesThePreparedRequestAndSetsThePath) {
  protocol::Request req;
  // The path argument of SendRequest replaces this one, while the header and the body arrive as
  // they were set.
  req.Path = "/ignored";
  req.Headers.SetKeyValue("X-Custom", "v");
  req.Body = "raw";
  ASSERT_TRUE(client.SendRequest("tx", "/vmware/data", req));
  auto got = Only();
  EXPECT_EQ(got.Path, "/vmware/data");
  EXPECT_EQ(got.Headers.GetKeyValue("X-Custom"), "v");
  EXPECT_EQ(got.Body, "raw");
}

TEST_F(AgentClientTest, AnEncodingFailureSendsNothing) {
  // JSON has no form for NaN, so the encoder has to refuse the value.
  nlohmann::json bad = std::nan("");
  auto resp = client.SendJSON("tx", "/vmware/data", bad);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Text(), HasSubstr("unsupported value"));
  // That nothing arrives can be shown only by waiting, so this check takes the full 200 ms when it
  // passes. The limit is kept short for that reason.
  EXPECT_FALSE(core.WaitFor(1, 200ms)) << "nothing may reach the core";
}

TEST(AgentClientFailures, MissingPipeFailsAtOnceWithTheWrappedDialError) {
  testutil::TempDir dir;
  std::string pipe = dir / "absent";
  // The limit of 30 s is far above the 1 s allowed below, so a client that kept retrying an absent
  // pipe until its limit would fail the test.
  pipeClient client(TestLog(), pipe, "/vmware", "/heartbeat", "longRunningPlugin", true, 30s);
  auto start = pipes::Clock::now();
  auto resp = client.SendJSON("tx", "/vmware/data", 1);
  ASSERT_FALSE(resp);
  EXPECT_LT(pipes::Clock::now() - start, 1s);
  // The text is built in layers: the client's own prefix, the dial's "open <name>", and then the
  // system's text, which differs between platforms and so comes from the helper.
  EXPECT_EQ(resp.error().Text(),
            "failed to connect to pipe '" + pipe + "': open " + pipe + ": " + testutil::PipeNotFoundText());
}

TEST(AgentClientFailures, ACoreThatClosesWithoutAnsweringIsAnError) {
  testutil::TempDir dir;
  std::string pipe = dir / "core";
  // FakeCore sends nothing for status 0 and closes the connection, so the client meets the end of
  // the stream where the answer should start.
  testutil::FakeCore core(pipe, [](const protocol::Request&) { return protocol::Response{}; });  // status 0: no answer
  pipeClient client(TestLog(), pipe, "/vmware", "/heartbeat", "longRunningPlugin", true, 5s);
  auto resp = client.SendJSON("tx", "/vmware/data", 1);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), io::ErrEOF)) << resp.error().Text();
}

TEST(AgentClientFailures, ABusyCoreBeyondTheLimitIsATimeout) {
  testutil::TempDir dir;
  std::string pipe = dir / "busy";
  auto l = pipes::GetPipeServer().CreatePipe(pipe, {});
  ASSERT_TRUE(l);
  // The core takes one connection and stays busy with it while its queue fills up.
  std::thread t([&] { (void)(*l)->Accept(); });
  // Keeps the dialled connections open; if they were closed, the queue might not stay full for the
  // client's attempt.
  std::vector<std::unique_ptr<pipes::Conn>> waiting;
  auto first = pipes::GetPipeClient().DialPipe(pipe, 5s);
  // Joined before the ASSERT, because an early return with a joinable thread would end the process
  // through std::terminate.
  t.join();
  ASSERT_TRUE(first);
  // After the one Accept has returned nobody takes connections, so each dial fills a place in the
  // queue until one fails within its 100 ms. The bound of 1000 keeps the loop finite on a system
  // with a very long queue.
  for (int i = 0; i < 1000; ++i) {
    auto next = pipes::GetPipeClient().DialPipe(pipe, 100ms);
    if (!next) break;
    waiting.push_back(std::move(*next));
  }
  ASSERT_LT(waiting.size(), 1000u) << "the queue never filled";
  // The pipe exists but has no free place, so the client has to give up after 200 ms with a
  // timeout and not with the error for an absent pipe.
  pipeClient client(TestLog(), pipe, "/vmware", "/heartbeat", "longRunningPlugin", true, 200ms);
  auto resp = client.SendJSON("tx", "/vmware/data", 1);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "failed to connect to pipe '" + pipe + "': i/o timeout");
}

TEST(AgentClientFailures, ConcurrentSendsEachGetTheirOwnAnswer) {
  testutil::TempDir dir;
  std::string pipe = dir / "core";
  // Returns the request id as the body, so each sender can tell its own answer from another's.
  // FakeCore handles one connection at a time, and concurrent senders wait their turn within the
  // client's 10 s.
  testutil::FakeCore core(pipe, [](const protocol::Request& r) {
    protocol::Response resp;
    resp.Status = 200;
    resp.Body = r.Headers.GetKeyValue("X-Request-Id");
    return resp;
  });
  pipeClient client(TestLog(), pipe, "/vmware", "/heartbeat", "longRunningPlugin", true, 10s);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Unique over all threads: thread number and round, from "0-0" to "3-24".
        std::string tx = std::to_string(t) + "-" + std::to_string(i);
        auto resp = client.SendJSON(tx, "/vmware/data", i);
        // The threads only count mismatches; the counter is atomic because they share it, and it
        // is checked after the joins.
        if (!resp || resp->Body != tx) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Four threads with 25 sends each make 100 requests, so none was lost or sent twice.
  EXPECT_EQ(core.Received().size(), 100u);
}

TEST(ResponseBuilders, HeadersStatusAndBody) {
  protocol::Request with_id;
  with_id.Headers.SetKeyValue("X-Request-Id", "rid");
  protocol::Request without_id;
  const Tagged v{"<", 1};

  auto ok = OkResponse(with_id, v);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->Body, R"({"tag":"\u003c","n":1})") << "compact, escaped, no newline";
  // The user agent, the broker path and the persist flag are set by the builder itself; from the
  // request it takes the id.
  EXPECT_EQ(ok->Headers, H({{"Content-Type", "application/json"},
                             {"User-Agent", "longRunningPlugin"},
                             {"X-Request-Id", "rid"},
                             {"Zelbarine-Plugin-Broker-Path", "/vmware"},
                             {"Zelbarine-Plugin-Persist-Data", "true"}}));

  auto empty = EmptyBodyResponse(without_id, "/performance");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Status, 204);
  // Body is absent here, not an empty string, as fits status 204. The broker path comes from the
  // argument, and the persist flag is "false", unlike in OkResponse.
  EXPECT_FALSE(empty->Body);
  EXPECT_EQ(empty->Headers, H({{"Content-Type", "application/json"},
                                {"User-Agent", "longRunningPlugin"},
                                {"X-Request-Id", ""},
                                {"Zelbarine-Plugin-Broker-Path", "/performance"},
                                {"Zelbarine-Plugin-Persist-Data", "false"}}));

  auto notok = NotOkResponse(without_id, v);
  ASSERT_TRUE(notok);
  EXPECT_EQ(notok->Status, 404);
  // This set has no persist header at all, and a request without an id still gives an empty
  // X-Request-Id.
  EXPECT_EQ(notok->Headers, H({{"Content-Type", "application/json"},
                                {"User-Agent", "longRunningPlugin"},
                                {"X-Request-Id", ""},
                                {"Zelbarine-Plugin-Broker-Path", "/vmware"}}));

  // A value that cannot be encoded gives an error result from both builders, not a response with a
  // broken body.
  nlohmann::json bad = std::nan("");
  auto failed = OkResponse(with_id, bad);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), StartsWith("failed to create JSON response: "));
  EXPECT_THAT(NotOkResponse(with_id, bad).error().Text(), StartsWith("failed to create JSON response: "));
}

TEST(HostsData, AnyValueToHostRecords) {
  // The unknown member "extra" is ignored and does not make the record fail.
  auto hosts = UnmarshalHostsData(nlohmann::json::parse(
      R"([{"regID":"r1","address":"10.0.0.1","USERNAME":"root","password":"p","uuid":"u1","targetIPs":["a"],"extra":1}])"));
  ASSERT_TRUE(hosts) << hosts.error().Text();
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ((*hosts)[0].UUID, "u1");
  EXPECT_EQ((*hosts)[0].Username, "root") << "keys match without regard to case";
  EXPECT_EQ((*hosts)[0].TargetIPs, std::vector<std::string>{"a"});

  // A null value counts as an empty list and not as an error.
  auto none = UnmarshalHostsData(nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The value is first turned into JSON text and then read as a list, and each step has its own
  // error: a string encodes but is no list, while NaN already fails to encode.
  auto wrong = UnmarshalHostsData("not a list");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "Error in Unmarshaling data");
  auto bad = UnmarshalHostsData(std::nan(""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Error in Marshaling data");
}

// One badly typed entry costs that entry only; the error names its index and member, never its
// values.
TEST(HostsData, ABadlyTypedEntryIsSkippedAndNamed) {
  // Entries 1, 3 and 4 are wrong in different ways: a number for a string, a string for a list,
  // and no object at all. Entry 2 shows that a null list is accepted.
  auto list = nlohmann::json::parse(R"([
    {"address":"10.0.0.1","password":"ok","uuid":"u0"},
    {"address":"10.0.0.2","password":8675309,"uuid":"u1"},
    {"address":"10.0.0.3","password":"ok","uuid":"u2","targetIPs":null},
    {"address":"10.0.0.4","password":"8675309","uuid":"u3","targetIPs":"10.0.0.9"},
    "8675309"
  ])");
  std::vector<Error> skipped;
  auto hosts = UnmarshalHostsData(list, &skipped);
  ASSERT_TRUE(hosts) << hosts.error().Text();
  // The good entries close up, so "u2" moves from index 2 to 1, while the errors below keep the
  // zero-based positions of the input: 1, 3 and 4.
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[0].UUID, "u0");
  EXPECT_EQ((*hosts)[1].UUID, "u2");
  std::vector<std::string> texts;
  for (const auto& e : skipped) texts.push_back(e.Text());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"(host list entry 1: member "password": want a string, got a whole number)",
                       R"(host list entry 3: member "targetIPs": want a list, got a string)",
                       "host list entry 4: want an object, got a string",
                   }));
  // Each bad entry contains 8675309, as a number, as a string beside the wrong member, or as the
  // entry itself. A password must not get into an error text, which may end up in a log.
  for (const auto& t : texts) EXPECT_THAT(t, ::testing::Not(::testing::HasSubstr("8675309")));
  // The error list is optional; leaving it out changes what is reported, not which entries are
  // kept.
  EXPECT_EQ(UnmarshalHostsData(list)->size(), 2u) << "without a place for the errors the entries are skipped alike";
}

}  // namespace
}  // namespace vmwp::agent
