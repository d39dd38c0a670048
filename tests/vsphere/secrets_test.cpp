// Credentials never leave the client in an error text or a log line, whatever a server answers:
// faults that echo the login request (as escaped text, in CDATA, escaped twice), faults and task
// messages that quote the password, for long and for short secrets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logger/logger.h"
#include "vsphere/client.h"
#include "vsphere/fake_transport.h"

namespace vmwp::vsphere {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vmwp::testing::FakeTransport;
using vmwp::testing::SoapAnswer;
using vmwp::testing::SoapFault;
using vmwp::testing::XmlResponse;

class CaptureWriter : public logger::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu_);
    text_ += line;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

logger::Log& DebugLog(const std::shared_ptr<CaptureWriter>& writer) {
  static logger::Log* log = [] {
    logger::Config cfg;
    cfg.Name = "vsphere-secrets-test";
    cfg.Level = logger::LogLevel::Debug;
    auto l = logger::Create(cfg);
    if (!l.ok()) std::abort();
    return *l;
  }();
  log->SetWriter(writer);
  return *log;
}

// Every form in which a secret could show: as written, XML-escaped (once and twice) and
// percent-escaped as in URL user-info.
void ExpectNoForm(const std::string& text, const std::string& secret) {
  for (const std::string& form : {secret, XmlEscape(secret), XmlEscape(XmlEscape(secret)), EscapeUserInfo(secret)}) {
    EXPECT_THAT(text, Not(HasSubstr(form))) << "form " << form;
  }
}

struct Echo {
  std::string name;
  std::string method;  // the call that faults: "Login" or "CreateListView"
  // The fault text (XML character data) built from the request the server received.
  std::function<std::string(const std::string& request, const std::string& user, const std::string& password)> fault;
  std::string still_shown;  // server wording that must survive
};

const Echo kEchoes[] = {
    {"login request echoed as escaped text", "Login",
     [](const std::string& req, const std::string&, const std::string&) {
       return "Cannot parse request: " + XmlEscape(req);
     },
     "Cannot parse request: <?xml"},
    {"login request echoed in CDATA", "Login",
     [](const std::string& req, const std::string&, const std::string&) {
       return "<![CDATA[rejected " + req + "]]>";
     },
     "rejected <?xml"},
    {"login request echoed escaped twice", "Login",
     [](const std::string& req, const std::string&, const std::string&) {
       return "rejected " + XmlEscape(XmlEscape(req));
     },
     "rejected &lt;?xml"},
    {"credentials quoted in a later fault", "CreateListView",
     [](const std::string&, const std::string& user, const std::string& password) {
       return XmlEscape("user " + user + " with password " + password + " may not do this");
     },
     "may not do this"},
};

TEST(CredentialScrubbingTest, FaultsThatEchoTheRequestShowNoCredentials) {
  struct Account {
    std::string user, password;
  };
  const Account accounts[] = {
      {"admin@vsphere.local", "p<&>ss/w:rd%'\"x"},
      {"operator", "a&b"},  // too short to be searched for: only the element rule removes it
  };
  for (const Account& acct : accounts) {
    for (const Echo& echo : kEchoes) {
      const bool short_secret = acct.password.size() < 4;
      if (short_secret && echo.method != "Login") continue;  // a bare short word cannot be told apart
      SCOPED_TRACE(echo.name + " / password of " + std::to_string(acct.password.size()) + " characters");
      auto fake = std::make_shared<FakeTransport>();
      fake->ServeLogin();
      fake->On(echo.method, [&](const HttpRequest& r) -> Result<HttpResponse> {
        return XmlResponse(SoapFault(echo.fault(r.Body, acct.user, acct.password), "InvalidRequest"), 500);
      });
      auto writer = std::make_shared<CaptureWriter>();
      Options o;
      o.Transport = fake;
      o.Log = &DebugLog(writer);
      auto url = SdkURL("vc.example", acct.user, acct.password);
      ASSERT_TRUE(url.ok());
      auto c = Client::Connect(Context::Background(), *url, o);
      Error err;
      if (echo.method == "Login") {
        ASSERT_FALSE(c.ok());
        err = c.error();
      } else {
        ASSERT_TRUE(c.ok()) << c.error().Text();
        auto v = (*c)->CreateListView(Context::Background(), {MoRef{"Datastore", "ds-1"}});
        ASSERT_FALSE(v.ok());
        err = v.error();
      }
      const std::string text = err.Text();
      EXPECT_THAT(text, ::testing::StartsWith("ServerFaultCode: "));
      EXPECT_THAT(text, HasSubstr(echo.still_shown));
      EXPECT_THAT(text, HasSubstr("xxxxx"));
      ExpectNoForm(text, acct.password);
      ExpectNoForm(text, acct.user);
      EXPECT_THAT(writer->Text(), HasSubstr(echo.method + " on https://vc.example/sdk"));
      ExpectNoForm(writer->Text(), acct.password);
    }
  }
}

TEST(CredentialScrubbingTest, TaskFaultMessagesShowNoCredentials) {
  const std::string password = "Tr0ub4dor&3";
  auto fake = std::make_shared<FakeTransport>();
  fake->ServeLogin();
  fake->OnBody("PowerOnVM_Task", SoapAnswer("PowerOnVM_Task", "<returnval type=\"Task\">task-9</returnval>"));
  fake->OnBody("RetrievePropertiesEx",
               SoapAnswer("RetrievePropertiesEx",
                          "<returnval><objects><obj type=\"Task\">task-9</obj><propSet><name>info</name>"
                          "<val xsi:type=\"TaskInfo\"><state>error</state><error><fault xsi:type=\"SystemError\"/>"
                          "<localizedMessage>guest login as root with " + XmlEscape(password) +
                          " failed</localizedMessage></error></val></propSet></objects></returnval>"));
  Options o;
  o.Transport = fake;
  auto url = SdkURL("esx01", "root", password);
  auto c = Client::Connect(Context::Background(), *url, o);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  Error err = (*c)->PowerOnVM(Context::Background(), MoRef{"VirtualMachine", "vm-1"});
  EXPECT_EQ(err.Text(), "guest login as xxxxx with xxxxx failed");
}

}  // namespace
}  // namespace vmwp::vsphere
