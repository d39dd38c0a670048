/*
 * Tests the two steps that turn a web function answer into a host list: fetching the encrypted
 * text through the agent, and having a decipher service decrypt it over a pipe. The first step
 * runs against a fake agent client whose hooks set the status, the body or a failure. The second
 * talks to real listeners on pipes in temporary directories, where a handshake must be accepted
 * before the data request is sent. The tests share no state; those that use the service build
 * their own from a captured log and settings.
 */
#include "webfunction/webfunction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/pipes/pipe.h"
#include "support/fakes/capture_log.h"
#include "support/fakes/fakes.h"
#include "testutil/fake_core.h"

namespace vmwp::webfunction {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The opening quote is removed on its own, but the closing quote goes only together with the
// newline after it: without the newline, `"abc"` keeps its last quote. The empty answer, two
// quotes and a newline, loses just the first quote.
TEST(WebFunction, StripsTheQuotedAnswer) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {{"\"abc\"\n", "abc"}, {"\"abc\"", "abc\""}, {"abc", "abc"}, {"", ""}, {"\"", ""},
                        {"\"a\"\n", "a"},     {"\"\"\n", "\"\n"}};
  for (const auto& c : cases) EXPECT_EQ(StripQuotedAnswer(c.in), c.want) << c.in;
}

TEST(WebFunction, RequestHeadersAndFailures) {
  auto [log, capture] = fakes::CaptureLogger();
  serviceImpl s(*log, webfunctionService{});
  fakes::FakeAgentClient agent;
  config::Config cfg;
  // The hook fills in the body and returns the status. The body has the quotes and the newline
  // that the service must strip to get the bare text.
  agent.answer = [](const fakes::AgentCall&, std::string& body) {
    body = "\"ENCRYPTED\"\n";
    return 200;
  };
  auto r = s.GetHostsDetails("tx", agent, cfg);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ENCRYPTED");
  auto c = agent.Calls().back();
  EXPECT_EQ(c.op, "SendJSONWithExtraHeader");
  EXPECT_EQ(c.path, "/vmware/webfunction");
  // The request has no data of its own, so its payload is the JSON null; what is wanted is said in
  // the headers checked below.
  EXPECT_EQ(c.payload, "null");
  EXPECT_EQ(c.extra.at("Zelbarine-Plugin-Web-Function-Name"), "GetVmwareHosts");
  EXPECT_EQ(c.extra.at("Zelbarine-Plugin-Provider-Name"), "VmwareHostsDetails");
  EXPECT_EQ(c.extra.at("X-Request-Id"), "tx");

  // The body is left alone: the status by itself must make the call fail, and the error names it.
  agent.answer = [](const fakes::AgentCall&, std::string&) { return 500; };
  r = s.GetHostsDetails("tx", agent, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Got the Status 500");
  // This hook stands for a failure to reach the agent at all, as opposed to an answer with a bad
  // status. It is logged with its cause.
  agent.fail = [](const fakes::AgentCall&) { return Error::New("pipe gone"); };
  EXPECT_FALSE(s.GetHostsDetails("tx", agent, cfg));
  EXPECT_THAT(capture->All(), HasSubstr("WebFunctionErr Error in Getting WebFunction pipe gone"));
}

TEST(WebFunction, MissingDecipherPipeFailsAtOnce) {
  auto [log, capture] = fakes::CaptureLogger();
  webfunctionService settings;
  // Nothing listens on this path, so connecting fails immediately. The bound of five seconds below
  // shows that no time limit is waited out.
  settings.PipeName = ::testing::TempDir() + "no-such-decipher.sock";
  serviceImpl s(*log, settings);
  auto t0 = std::chrono::steady_clock::now();
  auto r = s.DecryptData("tx", "x");
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_THAT(capture->All(), HasSubstr("handshake error:  Handshake failed. Err: "));
  EXPECT_EQ(s.PipeName(), settings.PipeName);
  // Settings without a pipe name fall back to this Windows pipe name, while a given name is used
  // as it is.
  EXPECT_EQ(serviceImpl(*log, webfunctionService{}).PipeName(), "\\\\.\\pipe\\decipher-service-channel");
}

// The decipher service as a real peer on its pipe: each case answers the handshake and the data
// request as given.
TEST(WebFunction, DecipherExchange) {
  struct Case {
    const char* name;
    int handshake_status;
    int data_status;
    std::string data_body;
    std::string want_error;  // empty: success
    nlohmann::json want_value;
    size_t want_requests;
  };
  // The request count shows how far the exchange got: a refused handshake ends it after one
  // request, and the other cases reach the data request. An empty body counts as success with a
  // JSON null, while a status of 400 fails even though its body is a valid empty list.
  const Case cases[] = {
      {"a host list", 200, 200, R"([{"address":"10.0.0.5","username":"root"}])" "\n", "",
       nlohmann::json::parse(R"([{"address":"10.0.0.5","username":"root"}])"), 2},
      {"an empty body is no list", 200, 200, "", "", nullptr, 2},
      {"a refused handshake sends no data", 503, 200, "[]", "Handshake response code 503. Quitting", nullptr, 1},
      {"a refused decryption", 200, 400, "[]", "decryption failed", nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    // Answers by path, so one handler serves both requests on the pipe. Only the data request gets
    // a body.
    testutil::FakeCore decipher(dir / "decipher", [&](const protocol::Request& r) {
      protocol::Response resp;
      resp.Status = r.Path == "/handshake" ? c.handshake_status : c.data_status;
      if (r.Path == "/data") resp.Body = c.data_body;
      return resp;
    });
    // An empty text means the fake is listening. Stopping here keeps a failed setup from looking
    // like a failure of the service.
    ASSERT_EQ(decipher.error(), "");
    auto [log, capture] = fakes::CaptureLogger();
    webfunctionService settings;
    settings.PipeName = decipher.name();
    serviceImpl s(*log, settings);
    auto r = s.DecryptData("tx-1", "ENCRYPTED");
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want_value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
    auto got = decipher.Received();
    // ASSERT because the lines below index into the list, which would be out of range if a request
    // were missing.
    ASSERT_EQ(got.size(), c.want_requests);
    EXPECT_EQ(got[0].Path, "/handshake");
    EXPECT_EQ(got[0].Headers.GetKeyValue("X-Request-Id"), "tx-1");
    if (c.want_requests > 1) {
      EXPECT_EQ(got[1].Path, "/data");
      EXPECT_EQ(got[1].Body, "ENCRYPTED");
    }
  }
}

TEST(WebFunction, AMalformedDecipherAnswerIsLoggedByPositionOnly) {
  // The answer is the decrypted host list: nothing of it may reach the log, whichever way it is
  // malformed.
  const std::string secret = "hunter2-S3cret";
  // Each answer breaks the JSON at a different place, with the password close to the fault, where
  // a parser's message would be likely to quote it.
  const std::string answers[] = {
      R"([{"username":"root","password":)" + secret + "}]",  // an unquoted value
      R"([{"username":"root","password":")" + secret,         // cut off inside a text
      R"([{"username":"root","password":")" + secret + "\x01\"}]",  // a raw control character
      "[{\"password\":\"" + secret + "\"}] " + secret,           // trailing text
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer);
    testutil::TempDir dir;
    testutil::FakeCore decipher(dir / "decipher", [&](const protocol::Request& r) {
      protocol::Response resp;
      resp.Status = 200;
      if (r.Path == "/data") resp.Body = answer;
      return resp;
    });
    ASSERT_EQ(decipher.error(), "");
    auto [log, capture] = fakes::CaptureLogger();
    webfunctionService settings;
    settings.PipeName = decipher.name();
    serviceImpl s(*log, settings);
    auto r = s.DecryptData("tx-1", "ENCRYPTED");
    // A body that cannot be parsed is treated like an empty one: the call succeeds with a JSON
    // null, and the log is the only trace of the problem.
    ASSERT_TRUE(r) << "a malformed answer is no error here: " << r.error().Text();
    EXPECT_TRUE(r->is_null());
    EXPECT_THAT(capture->All(), ::testing::ContainsRegex("ERROR-UNMARSHAL .*syntax error at byte [0-9]+"));
    // The two halves of the password are searched for separately, so a log line that quotes only
    // part of it is caught too.
    EXPECT_THAT(capture->All(), Not(HasSubstr("hunter2")));
    EXPECT_THAT(capture->All(), Not(HasSubstr("S3cret")));
    // nlohmann's own parse messages quote the input after these words, so their absence shows that
    // the library's text was not passed on to the log.
    EXPECT_THAT(capture->All(), Not(HasSubstr("last read")));
  }
}

// A decipher service that takes the connection and never answers.
class SilentPeer {
 public:
  explicit SilentPeer(const std::string& name) {
    auto l = pipes::GetPipeServer().CreatePipe(name, {});
    // On failure the listener stays null and no thread is started. The test must ask `ok` before
    // relying on the peer.
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::lock_guard<std::mutex> lk(mu_);
        // The connection is kept open on purpose: dropping it would end the client's read at once,
        // and the time limit would not be tested.
        held_.push_back(std::move(*c));
      }
    });
  }
  ~SilentPeer() {
    // Closing the listener makes the blocked Accept fail, which ends the thread; joining first
    // would wait forever. `joinable` is false when the constructor gave up early.
    if (listener_) (void)listener_->Close();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return listener_ != nullptr; }

 private:
  std::unique_ptr<pipes::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::unique_ptr<pipes::Conn>> held_;
};

TEST(WebFunction, ASilentDecipherServiceIsCutOffByTheTimeLimit) {
  testutil::TempDir dir;
  SilentPeer peer(dir / "decipher");
  ASSERT_TRUE(peer.ok());
  auto [log, capture] = fakes::CaptureLogger();
  webfunctionService settings;
  settings.PipeName = dir / "decipher";
  // The third argument shortens the time limit to 300 ms so that the test does not wait for the
  // default.
  serviceImpl s(*log, settings, 300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = s.DecryptData("tx", "x");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("i/o timeout"));
  // Slightly below the limit to allow for timer inaccuracy, yet high enough to tell a timeout from
  // an immediate failure.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  // The handshake is the first thing sent, so a silent peer is noticed there and the data request
  // is not reached.
  EXPECT_THAT(capture->All(), HasSubstr("Handshake failed. Err: "));
}

}  // namespace
}  // namespace vmwp::webfunction
