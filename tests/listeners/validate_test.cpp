// Credential validation: body decoding (Base64, JSON, required values), the IP-literal check,
// and the 200 / 404 / error answers, with nothing of the credential in answers or log lines.
#include "listeners/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/base64.h"
#include "support/fakes/capture_log.h"

namespace vmwp::listeners {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the decoder and the address check over tables of inputs, then sends whole requests through
// validateConnection. The fixture joins it to a fake vSphere service, which keeps each credential
// it is asked about and returns a preset answer, and to a logger whose lines stay in memory.
// Request bodies carry this one password, so a plain substring search in error texts and log lines
// shows whether it got out.
const std::string kSecret = "S3cr3t-Pa55";

std::string Encode(std::string_view in) { return test::Base64(in); }

TEST(DecodeBase64, StandardPaddedAlphabetWithLineBreaks) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: error
    std::string error;
  };
  // The offset in an error is the index of the first character that cannot continue valid Base64,
  // or the input's length when the text ends too soon. "Zg" breaks off at 2, "Zg=" lacks its
  // second pad at 3, "Z===" has a pad at 1 where a data character belongs, and "Zg==Zg==" goes on
  // after its final padding at 4.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"Zg==", "f", ""},
      {"Zm8=", "fo", ""},
      {"Zm9v", "foo", ""},
      {"Zm9v\r\nYmFy", "foobar", ""},
      {"+/+/", "\xfb\xff\xbf", ""},  // "+" and "/" of the standard alphabet
      {"Zg", std::nullopt, "illegal base64 data at input byte 2"},
      {"Zg=", std::nullopt, "illegal base64 data at input byte 3"},
      {"Z===", std::nullopt, "illegal base64 data at input byte 1"},
      {"Zm9v!", std::nullopt, "illegal base64 data at input byte 4"},
      {"Zg==Zg==", std::nullopt, "illegal base64 data at input byte 4"},
      {"Pz8_", std::nullopt, "illegal base64 data at input byte 3"},  // URL alphabet
      {"{\"a\":1}", std::nullopt, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = DecodeBase64(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += char(i);
    return s;
  }();
  // Lengths run 0, 37, 74 and so on to 222. As 37 leaves remainder 1 when divided by 3, they cycle
  // through the remainders 0, 1 and 2, and so through no, two and one pad characters. The data
  // starts with a NUL, which must not end the text.
  for (size_t n = 0; n <= all.size(); n += 37) {
    auto r = DecodeBase64(Encode(all.substr(0, n)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, all.substr(0, n));
  }
}

TEST(IsIPLiteral, OnlyBareIPv4AndIPv6Addresses) {
  // A port, brackets, a zone suffix or a leading space each spoil an otherwise good address, while
  // the IPv4-mapped form is accepted. "10.0.0" is refused although inet_aton would take such a
  // short form.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.5", true},      {"127.0.0.1", true},        {"::1", true},          {"2001:db8::7", true},
      {"::ffff:10.0.0.5", true}, {"", false},              {"esx01.example", false}, {"10.0.0.5:443", false},
      {"[::1]", false},        {"fe80::1%eth0", false},    {"256.0.0.1", false},   {"10.0.0", false},
      {" 10.0.0.5", false},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(IsIPLiteral(in), want);
  }
}

// Only ValidateCredential gives a usable answer. The other overrides return an error, so a call
// that strays into them cannot pass as a success.
class FakeVsphere final : public vmware::Metrics {
 public:
  Result<std::map<std::string, std::string>> answer = std::map<std::string, std::string>{};
  std::vector<resourceModel::agent::Credential> asked;

  Result<std::string> APIVersion(const model::Host&) override { return Error::New("unused"); }
  Result<std::vector<vsphere::ObjectContent>> HostSystems(const Context&, vsphere::Client&, const model::Host&,
                                                          const std::vector<std::string>&) override {
    return Error::New("unused");
  }
  Result<std::unique_ptr<vsphere::Client>> NewClient(const Context&, const model::Host&) override {
    return Error::New("unused");
  }
  Result<std::map<std::string, std::string>> ValidateCredential(const resourceModel::agent::Credential& c) override {
    // Recorded before the answer is given, so a credential counts as asked even when the preset
    // answer is an error.
    asked.push_back(c);
    return answer;
  }
};

// GoogleTest builds a new fixture for each test, so the asked list and the captured lines start
// empty. The checks on their exact counts depend on that.
class ValidateTest : public ::testing::Test {
 protected:
  ValidateTest() {
    auto [l, w] = fakes::CaptureLogger();
    log = l;
    lines = w;
  }
  protocol::Request Req(std::string body) {
    protocol::Request r;
    r.Path = "/vmware/validateConnection";
    // The success test expects this id back in the answer's headers.
    r.Headers.SetKeyValue("X-Request-Id", "tx-val");
    r.Body = std::move(body);
    return r;
  }
  FakeVsphere vm;
  logger::Log* log = nullptr;
  std::shared_ptr<fakes::CaptureWriter> lines;
};

TEST_F(ValidateTest, MalformedRequestsAreErrorsThatNameNoSecret) {
  validateConnection v(vm, Context(), *log);
  struct Case {
    std::string body, error;
  };
  // The cases fail at successive stages: raw JSON is not Base64, the second text lacks its closing
  // quote and brace, the third has a number as password, and the rest decode but hold unusable
  // values. Two bad values give both messages in one text. "Address" with a capital draws no
  // complaint about the IP, so keys match whatever their case.
  const std::vector<Case> cases = {
      {R"({"address":"10.0.0.5","username":"root","password":")" + kSecret + R"("})",
       "ValidateCredential failed:Message Decoding Error illegal base64 data at input byte 0"},
      {Encode(R"({"address":"10.0.0.5","username":"root","password":")" + kSecret),
       "ValidateCredential failed: Unmarshal Error the body is not one JSON value"},
      {Encode(R"({"address":"10.0.0.5","username":"root","password":7})"),
       "ValidateCredential failed: Unmarshal Error "},
      {Encode(R"({"address":"esx01.example","username":"root","password":""})"),
       "Ip is not valid | Username or Password is not valid "},
      {Encode(R"({"Address":"10.0.0.5","USERNAME":"","password":")" + kSecret + R"("})"),
       "Username or Password is not valid "},
      {Encode(R"({"address":"10.0.0.5:443","username":"root","password":")" + kSecret + R"("})"), "Ip is not valid | "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = v.ValidateCredential(Req(c.body));
    ASSERT_FALSE(r);
    // A prefix match, because the expected text for the numeric password stops before the
    // decoder's own detail.
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.error));
    EXPECT_THAT(r.error().Text(), Not(HasSubstr(kSecret)));
  }
  // Every one of these requests must be turned down before the vSphere service sees a credential.
  EXPECT_TRUE(vm.asked.empty());
  // Count counts matching lines, so equality here means one such line for each refused request.
  EXPECT_EQ(lines->Count("RequestReceiveError Error : "), static_cast<int>(cases.size()));
  EXPECT_THAT(lines->All(), Not(HasSubstr(kSecret)));
}

TEST_F(ValidateTest, AnswersTheHostsOrNotFound) {
  validateConnection v(vm, Context(), *log);
  const std::string body =
      Encode(R"({"port":443,"protocol":"https","address":"10.0.0.5","username":"root","password":")" + kSecret + R"("})");

  vm.answer = std::map<std::string, std::string>{{"esx-a", "10.0.0.5"}, {"esx-b", "10.0.0.6"}};
  auto ok = v.ValidateCredential(Req(body));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Status, 200);
  // The whole text is compared, key order included. The hosts come from a std::map, which keeps
  // them sorted by name.
  EXPECT_EQ(ok->Body, R"({"statuscode":200,"hosts":{"esx-a":"10.0.0.5","esx-b":"10.0.0.6"}})");
  EXPECT_EQ(ok->Headers.GetKeyValue("X-Request-Id"), "tx-val");
  ASSERT_EQ(vm.asked.size(), 1u);
  EXPECT_EQ(vm.asked[0].Username, "root");
  EXPECT_EQ(vm.asked[0].Password, kSecret);
  EXPECT_THAT(lines->All(),
              HasSubstr("Validation of IP : 10.0.0.5 Success Object : {200 <nil> map[esx-a:10.0.0.5 esx-b:10.0.0.6]}"));

  vm.answer = Error::New("ServerFaultCode: Cannot complete login due to an incorrect user name or password.");
  auto nf = v.ValidateCredential(Req(body));
  // A failed login is still a successful Result: the handler turns the service's error into a 404
  // answer. The reason appears in the log line checked below, while the body has only an empty
  // "err" object.
  ASSERT_TRUE(nf) << nf.error().Text();
  EXPECT_EQ(nf->Status, 404);
  EXPECT_EQ(nf->Body, R"({"statuscode":404,"err":{}})");
  EXPECT_THAT(lines->All(), HasSubstr("Validation of IP : 10.0.0.5 Not Success Object : {404 Validation of IP : "
                                      "10.0.0.5 ,Not Successful ServerFaultCode: Cannot complete login"));
  // The capture holds the lines of both requests by now, so this covers the success and the
  // failure.
  EXPECT_THAT(lines->All(), Not(HasSubstr(kSecret)));
}

}  // namespace
}  // namespace vmwp::listeners
