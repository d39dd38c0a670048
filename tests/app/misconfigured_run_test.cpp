// The plugin binary run the way operators get it wrong, with real peers: the agent-core
// simulator on the pipes, and as vSphere server either the simulator or a hostile TLS server of
// the tests' own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/proc/process.h"
#include "support/vsphere_sim.h"
#include "vsphere/tls_server.h"
#include "vsphere/url.h"
#include "vsphere/xml_escape.h"

namespace vmwp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class MisconfiguredRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vmwp-mis-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    plugin_.reset();
    core_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string P(const std::string& n) { return (dir_ / n).string(); }
  std::string Read(const std::string& n) {
    std::ifstream in(P(n));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  int Count(const std::string& file, const std::string& needle) {
    std::string text = Read(file);
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }
  std::vector<std::string> Env(const std::string& cert_file) {
    return {"VMWP_PIPE_DIR=" + dir_.string(), "SSL_CERT_FILE=" + cert_file};
  }
  void Start(const std::string& address, const std::string& user, const std::string& password,
             const std::string& config, const std::string& cert_file) {
    nlohmann::json hosts = nlohmann::json::array(
        {{{"regID", "reg-1"}, {"address", address}, {"username", user}, {"password", password}, {"uuid", "uuid-1"},
          {"guid", "guid-1"}, {"targetIPs", nlohmann::json::array()}, {"vcenterIP", ""}, {"KeyName", "entry-1"}}});
    std::ofstream(P("hosts.json")) << hosts.dump();
    core_ = std::make_unique<test::Process>(
        std::vector<std::string>{VMWP_CORE_SIM_BINARY, "--hosts", P("hosts.json"), "--record", P("record.jsonl"),
                                 "--pipe", P("core.sock")},
        dir_.string(), Env(cert_file), P("core.out"), P("core.err"));
    ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(P("core.sock")); }, 10s));
    std::ofstream(P("cfg.json")) << config;
    plugin_ = std::make_unique<test::Process>(
        std::vector<std::string>{VMWP_PLUGIN_BINARY, P("cfg.json"), P("plugin.log"), P("plugin.sock"), P("core.sock")},
        dir_.string(), Env(cert_file), P("plugin.out"), P("plugin.err"));
  }
  void Shutdown() {
    auto r = test::RunProcess({VMWP_CORE_SIM_BINARY, "send", "--pipe", P("plugin.sock"), "/vmware/shutdown"},
                              dir_.string(), Env(""), 60s);
    EXPECT_THAT(r.out, HasSubstr("200 OK")) << r.err;
    EXPECT_EQ(plugin_->Wait(30s), 0);
  }

  std::filesystem::path dir_;
  std::unique_ptr<test::Process> core_, plugin_;
};

// Every form in which the password could show: as written, XML-escaped once and twice, and
// percent-escaped as in the user-info of a URL.
std::vector<std::string> Forms(const std::string& secret) {
  return {secret, vsphere::XmlEscape(secret), vsphere::XmlEscape(vsphere::XmlEscape(secret)),
          vsphere::EscapeUserInfo(secret)};
}

// A server whose Login fault quotes the request it received (user name and password inside)
// and the credentials themselves, escaped and in CDATA: nothing of the password reaches a log
// line, standard output or error, or a message to the core. The reconnect loop, told to pause
// only 100 ms, still tries the login at most once a second.
TEST_F(MisconfiguredRun, ALoginFaultQuotingTheRequestLeaksNoPasswordAndLoginsStaySparse) {
  const std::string user = "svc-monitor";
  const std::string password = "S3cr&t<pw>\"x'9";
  testing::TlsServer server;
  server.SetHandler([&](const testing::TlsServer::Request& r) {
    using Reply = testing::TlsServer::Reply;
    if (r.method == "GET" && r.target == "/sdk/vimServiceVersions.xml") {
      return Reply::Http(200, "text/xml",
                         "<namespaces version=\"1.0\"><namespace><name>urn:vim25</name><version>6.5</version>"
                         "</namespace></namespaces>");
    }
    if (r.method == "GET") return Reply::Http(200, "text/xml", "<definitions/>");
    if (r.body.find("RetrieveServiceContent") != std::string::npos) {
      std::ifstream in(std::string(VMWP_VSPHERE_TESTDATA) + "/service_content_vcenter.xml");
      return Reply::Http(200, "text/xml; charset=utf-8", std::string((std::istreambuf_iterator<char>(in)), {}));
    }
    const std::string fault =
        "Cannot complete login due to an incorrect user name or password: " + vsphere::XmlEscape(r.body) +
        " (user " + vsphere::XmlEscape(user) + ", password " + vsphere::XmlEscape(password) + ", again <![CDATA[" +
        password + "]]>)";
    return Reply::Http(500, "text/xml; charset=utf-8",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
                       "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><soapenv:Fault>"
                       "<faultcode>ServerFaultCode</faultcode><faultstring>" +
                           fault +
                           "</faultstring><detail><InvalidLoginFault xmlns=\"urn:vim25\" "
                           "xsi:type=\"InvalidLogin\"/></detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>");
  });
  auto logins = [&] {
    int n = 0;
    for (const auto& r : server.Received()) n += r.body.find("<Login ") != std::string::npos;
    return n;
  };

  // Counted from before the start: the first login may come while Start still waits. The logins
  // counted are the hosts service's alone: the real-time event listener keeps a session of its
  // own and paces its retries itself, so it is off here.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Start(server.HostPort(), user, password,
                                R"({"logLevel":"debug","reconnectMaxInterval":"100ms","enableRealTimeEvent":false})",
                                server.CertFile()));
  ASSERT_TRUE(test::WaitFor([&] { return logins() >= 3; }, 30s)) << Read("plugin.log");
  const int seen = logins();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(seen, static_cast<int>(seconds) + 1) << seen << " logins in " << seconds << " s";
  Shutdown();

  const std::string log = Read("plugin.log");
  // The fault did reach the log (with the credentials masked), so the check below means something.
  EXPECT_THAT(log, HasSubstr("Cannot complete login due to an incorrect user name or password"));
  EXPECT_THAT(log, HasSubstr("xxxxx"));
  for (const char* file : {"plugin.log", "plugin.out", "plugin.err", "record.jsonl"}) {
    const std::string text = Read(file);
    for (const std::string& form : Forms(password)) {
      SCOPED_TRACE(std::string(file) + ": " + form);
      EXPECT_THAT(text, Not(HasSubstr(form)));
    }
  }
}

// Zero pauses would loop without rest: they take the defaults, with a warning naming each
// member, and a healthy host sees no flood of heartbeats.
TEST_F(MisconfiguredRun, ZeroPausesTakeTheDefaultsInsteadOfFlooding) {
  testing::VsphereSimOptions esx;
  esx.model = "esx";
  esx.username = "root";
  esx.password = "right-password";
  auto sim = testing::VsphereSim::Start(esx);
  ASSERT_TRUE(sim) << sim.error().Text();
  ASSERT_NO_FATAL_FAILURE(Start((*sim)->HostPort(), "root", "right-password",
                                R"({"watchdog":{"pingInterval":"0s","maxAttemptInterval":"0s"},)"
                                R"("reconnectMaxInterval":"-1s","broadcastInterval":{"hostsInfo":"0s"}})",
                                std::getenv("SSL_CERT_FILE")));
  ASSERT_TRUE(test::WaitFor([&] { return Count("plugin.log", "Number of hosts initialized: 1") >= 1; }, 30s))
      << Read("plugin.log");
  std::this_thread::sleep_for(3s);
  int heartbeats = 0;
  std::ifstream record(P("record.jsonl"));
  for (std::string line; std::getline(record, line);) heartbeats += line.find("/vmware/heartbeat") != std::string::npos;
  EXPECT_LE(heartbeats, 1) << "the default ping interval is ten seconds";
  for (const char* member : {"watchdog.pingInterval", "watchdog.maxAttemptInterval", "reconnectMaxInterval",
                             "broadcastInterval.hostsInfo"}) {
    EXPECT_EQ(Count("plugin.log", std::string("WARN   configuration member \"") + member + "\" is \""), 1) << member;
  }
  EXPECT_EQ(Count("plugin.log", "started broadcast loop for hostsInfoBroadcaster with 10m0s timeout"), 1);
  Shutdown();
}

}  // namespace
}  // namespace vmwp
