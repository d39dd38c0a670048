// The SOAP client against recorded and scripted answers: session handling, paged retrieval,
// decoding of performance samples, event pages, tasks, the event tail and error answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "vsphere/client.h"
#include "vsphere/fake_transport.h"

namespace vmwp::vsphere {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vmwp::testing::FakeTransport;
using vmwp::testing::ReadTestdata;
using vmwp::testing::SoapAnswer;
using vmwp::testing::SoapFault;
using vmwp::testing::SoapMethod;
using vmwp::testing::XmlResponse;

// Drives the SOAP client through a fake transport that answers by method name and records the
// requests, so the tests check both what the client returns and what it sent. The fixture prepares
// the answers needed to connect, MustConnect opens a client, and each test adds handlers for the
// methods it uses. Request indexes count from the connection: 0 is RetrieveServiceContent and 1 is
// Login, so in a plain connection a test's own first call is at 2. Cleanup calls such as Logout or
// DestroyCollector are verified through the transport's counters.
constexpr const char* kPassword = "p<&>ss/w:rd%";

// Returns the first header whose name matches exactly, case included. A missing header gives the
// same empty string as an empty one, which is how the tests check that no cookie was sent.
std::string HeaderOf(const HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.Headers) {
    if (k == name) return v;
  }
  return {};
}

class ClientTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture. A test that replaces `fake` with a new transport has
  // to call ServeLogin on it again, or connecting has no prepared answers.
  void SetUp() override { fake->ServeLogin(); }

  // Connects through whatever `fake` points to at the time of the call, so a replaced transport or
  // a special connection handler must be in place first. A failed connect is recorded as a
  // non-fatal failure and gives a null pointer, so callers assert the result before using it.
  std::unique_ptr<Client> MustConnect() {
    auto url = SdkURL("vc.example:443", "admin@vsphere.local", kPassword);
    EXPECT_TRUE(url.ok());
    Options o;
    o.Transport = fake;
    auto c = Client::Connect(Context::Background(), *url, o);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Shared with the client through its options, so the test can still read the recorded requests
  // and counters after the client is destroyed.
  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
};

TEST_F(ClientTest, ConnectReadsServiceContentLogsInAndLogsOutWhenDestroyed) {
  auto c = MustConnect();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->IsVC());
  EXPECT_TRUE(c->LoggedIn());
  EXPECT_EQ(c->About().ApiVersion, "6.5");
  EXPECT_EQ(c->About().Name, "VMware vCenter Server");
  EXPECT_EQ(c->Content().PerfManager, (MoRef{"PerformanceManager", "PerfMgr"}));
  EXPECT_EQ(c->Content().RootFolder, (MoRef{"Folder", "group-d1"}));
  EXPECT_EQ(c->Host(), "vc.example:443");
  EXPECT_EQ(c->APIVersion(), "6.5");

  auto v = c->CreateContainerView(Context::Background(), c->Content().RootFolder, {"HostSystem"}, true);
  EXPECT_FALSE(v.ok());  // no handler: a fault, but the request went out with the session

  auto reqs = fake->Requests();
  // The three requests are RetrieveServiceContent, Login and the failed CreateContainerView. The
  // fatal check comes first because the lines below index into the list.
  ASSERT_EQ(reqs.size(), 3u);
  // The first call speaks an old version, later ones the version the server reports.
  EXPECT_EQ(HeaderOf(reqs[0], "SOAPAction"), "\"urn:vim25/5.0\"");
  EXPECT_EQ(HeaderOf(reqs[2], "SOAPAction"), "\"urn:vim25/6.5\"");
  EXPECT_EQ(HeaderOf(reqs[2], "Cookie"), "vmware_soap_session=\"52a1-fake\"");
  EXPECT_EQ(HeaderOf(reqs[0], "Cookie"), "");
  // Credentials travel only in the Login body, escaped.
  EXPECT_THAT(reqs[1].Body, HasSubstr("<userName>admin@vsphere.local</userName><password>p&lt;&amp;&gt;ss/w:rd%</password>"));
  // The address must be free of user information in each request, and the escaped password must be
  // missing from each body except Login's. The check looks for the escaped form because that is
  // how the password would appear inside XML.
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.URL.HasUserInfo);
    EXPECT_EQ(r.URL.Redacted(), "https://vc.example:443/sdk");
    if (SoapMethod(r.Body) != "Login") {
      EXPECT_THAT(r.Body, Not(HasSubstr("p&lt;&amp;&gt;ss")));
    }
  }
  EXPECT_THAT(reqs[2].Body, HasSubstr("<_this type=\"ViewManager\">ViewManager</_this><container type=\"Folder\">group-d1</container><type>HostSystem</type><recursive>true</recursive>"));

  // Destroying the client is what sends the logout here, since the test does not call Logout
  // itself.
  c.reset();
  EXPECT_EQ(fake->Count("Logout"), 1);
}

TEST_F(ClientTest, ExplicitLogoutIsNotRepeatedAndFailedLoginLeavesNothingToLogOut) {
  auto c = MustConnect();
  ASSERT_TRUE(c);
  // An Error converts to true when it holds an error, so EXPECT_FALSE means that the logout
  // succeeded.
  EXPECT_FALSE(c->Logout(Context::Background()));
  EXPECT_FALSE(c->LoggedIn());
  // With the session already gone, a second logout succeeds without a request. The destructor
  // below sends none either, so the count stays at 1.
  EXPECT_FALSE(c->Logout(Context::Background()));
  c.reset();
  EXPECT_EQ(fake->Count("Logout"), 1);

  auto bad = std::make_shared<FakeTransport>();
  bad->ServeLogin();
  // Set after ServeLogin so that this fault takes the place of the successful Login answer. The
  // expected text shows that a fault's message is reported behind the prefix "ServerFaultCode: ".
  bad->OnBody("Login", SoapFault("Cannot complete login due to an incorrect user name or password.", "InvalidLogin"), 500);
  Options o;
  o.Transport = bad;
  auto url = SdkURL("esx01", "root", kPassword);
  auto failed = Client::Connect(Context::Background(), *url, o);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "ServerFaultCode: Cannot complete login due to an incorrect user name or password.");
  // The login failed, so there is no session to end and the failed connect must not send a Logout.
  EXPECT_EQ(bad->Count("Logout"), 0);
}

TEST_F(ClientTest, AServerRefusingTheOldVersionIsAskedWithoutOne) {
  // Refuses just the action that names version 5.0, so connecting succeeds if the client repeats
  // the call with the bare "urn:vim25" action.
  fake->On("RetrieveServiceContent", [](const HttpRequest& r) -> Result<HttpResponse> {
    if (HeaderOf(r, "SOAPAction") == "\"urn:vim25/5.0\"") {
      return XmlResponse(SoapFault("Unsupported version URI &quot;urn:vim25/5.0&quot;", "InvalidRequest"), 500);
    }
    return XmlResponse(ReadTestdata("service_content_vcenter.xml"));
  });
  auto c = MustConnect();
  ASSERT_TRUE(c);
  auto reqs = fake->Requests();
  // One refused call, its repetition without a version, and Login. The login already uses 6.5, the
  // version read from the second answer, so the fallback lasts for a single call.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(HeaderOf(reqs[0], "SOAPAction"), "\"urn:vim25/5.0\"");
  EXPECT_EQ(HeaderOf(reqs[1], "SOAPAction"), "\"urn:vim25\"");
  EXPECT_EQ(HeaderOf(reqs[2], "SOAPAction"), "\"urn:vim25/6.5\"");  // Login
}

TEST_F(ClientTest, PagedRetrievalIsCompleteAndInServerOrder) {
  fake->OnBody("RetrievePropertiesEx", ReadTestdata("retrieve_page1.xml"));
  // Each continuation must send the token of the page before it: 1 fetches the second page and 2
  // the third. A wrong or reused token gets a fault or a repeated page, which the checks below
  // would notice.
  fake->On("ContinueRetrievePropertiesEx", [](const HttpRequest& r) -> Result<HttpResponse> {
    if (r.Body.find("<token>1</token>") != std::string::npos) return XmlResponse(ReadTestdata("retrieve_page2.xml"));
    if (r.Body.find("<token>2</token>") != std::string::npos) return XmlResponse(ReadTestdata("retrieve_page3.xml"));
    return XmlResponse(SoapFault("unknown token"), 500);
  });
  auto c = MustConnect();
  ASSERT_TRUE(c);
  MoRef view{"ContainerView", "session[1]view-7"};
  RetrieveOptions ro;
  // This value has to reach the request as maxObjects. The fake ignores it, so the page sizes come
  // from the recorded answers.
  ro.MaxObjects = 2;
  auto got = c->RetrieveView(Context::Background(), view, "HostSystem", {"summary.config.name", "vm", "config.network.vnic"}, ro);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  std::vector<std::string> names, refs;
  for (const auto& o : *got) {
    refs.push_back(o.Obj().Value);
    names.push_back(o.String("summary.config.name"));
  }
  // ElementsAre also checks the order, so pages must be appended as they arrive, without sorting
  // or dropping objects at a page border.
  EXPECT_THAT(refs, ElementsAre("host-21", "host-32", "host-45", "host-53", "host-61"));
  EXPECT_THAT(names, ElementsAre("DC0_H0", "DC0_H1", "DC0_C0_H0", "DC0_C0_H1", "DC0_C0_H2"));
  EXPECT_THAT(fake->Methods(), ElementsAre("RetrieveServiceContent", "Login", "RetrievePropertiesEx",
                                           "ContinueRetrievePropertiesEx", "ContinueRetrievePropertiesEx"));
  // The request walks the view and asks for the paths and the page size.
  std::string first = fake->Requests()[2].Body;
  EXPECT_THAT(first, HasSubstr("<specSet><propSet><type>HostSystem</type><all>false</all><pathSet>summary.config.name</pathSet>"
                               "<pathSet>vm</pathSet><pathSet>config.network.vnic</pathSet></propSet>"
                               "<objectSet><obj type=\"ContainerView\">session[1]view-7</obj><skip>true</skip>"
                               "<selectSet xsi:type=\"TraversalSpec\"><name>traverseView</name><type>ContainerView</type>"
                               "<path>view</path><skip>false</skip></selectSet></objectSet></specSet>"
                               "<options><maxObjects>2</maxObjects></options>"));
}

TEST_F(ClientTest, AbandonedPagingIsCancelledOnTheServer) {
  // One context serves both cases, and the second case cancels it for good. That case must stay
  // last, because a case after it would start with a context that is already cancelled.
  auto [ctx, cancel] = WithCancel(Context::Background());
  struct Case {
    std::string name;
    std::function<Result<HttpResponse>(const HttpRequest&)> second_page;
    std::string want;
  } cases[] = {
      {"fault on page 2", [](const HttpRequest&) -> Result<HttpResponse> { return XmlResponse(SoapFault("The object has already been deleted or has not been completely created", "ManagedObjectNotFound"), 500); },
       "ServerFaultCode: The object has already been deleted"},
      {"cancelled during page 2", [cancel = cancel](const HttpRequest&) -> Result<HttpResponse> {
         // Cancels while the second page is being requested, so the client already holds a
         // continuation token when the call fails.
         cancel();
         return Wrap(ErrContextCanceled, "POST \"https://vc.example:443/sdk\"");
       },
       "context canceled"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each case starts the counters at zero, so the count of 1 below belongs
    // to this case alone.
    fake = std::make_shared<FakeTransport>();
    fake->ServeLogin();
    fake->OnBody("RetrievePropertiesEx", ReadTestdata("retrieve_page1.xml"));
    fake->On("ContinueRetrievePropertiesEx", c.second_page);
    fake->OnBody("CancelRetrievePropertiesEx", SoapAnswer("CancelRetrievePropertiesEx", ""));
    auto client = MustConnect();
    ASSERT_TRUE(client);
    auto got = client->RetrieveView(ctx, MoRef{"ContainerView", "v"}, "HostSystem", {"name"});
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
    // The cancel request must go out in both cases, including the one where the caller's own
    // context is already cancelled. Releasing the server's paging state therefore cannot depend on
    // that context.
    ASSERT_EQ(fake->Count("CancelRetrievePropertiesEx"), 1);
    // The token is the one from page 1, the last page received. The cancel is still the newest
    // request because the client lives until the end of the iteration and has not logged out yet.
    EXPECT_THAT(fake->Requests().back().Body, HasSubstr("<token>1</token>"));
  }
}

TEST_F(ClientTest, ForeignAnswersGiveErrorsNamingMethodAndStatus) {
  // `want` is matched as a part of the error text, so a row can leave out details such as the
  // parser's own message. Status and content type are given for answers that are not SOAP; a body
  // without content is reported as an empty answer, whatever its status.
  struct Case {
    std::string name;
    HttpResponse resp;
    std::string want;
  } cases[] = {
      {"html error page",
       [] {
         HttpResponse r;
         r.StatusCode = 503;
         r.Status = "503 Service Unavailable";
         r.Headers = {{"Content-Type", "text/html"}};
         r.Body = "<html><body>Service Unavailable</body></html>";
         return r;
       }(),
       "CreateListView: unexpected answer from \"https://vc.example:443/sdk\": 503 Service Unavailable (text/html)"},
      {"plain text",
       [] {
         HttpResponse r;
         r.StatusCode = 200;
         r.Status = "200 OK";
         // No headers are set, which leads to "(no content type)" in the expected text.
         r.Body = "hello";
         return r;
       }(),
       "CreateListView: unexpected answer from \"https://vc.example:443/sdk\": 200 OK (no content type)"},
      {"empty body", XmlResponse("", 502), "CreateListView: empty answer from \"https://vc.example:443/sdk\""},
      {"truncated XML", XmlResponse(ReadTestdata("retrieve_page1.xml").substr(0, 900)),
       "CreateListView: invalid SOAP answer from \"https://vc.example:443/sdk\" (200 OK): invalid XML"},
      {"XML that is no envelope", XmlResponse("<html><body/></html>"), "not a SOAP envelope"},
      {"server error without fault", XmlResponse(SoapAnswer("CreateListView", ""), 500),
       "CreateListView: unexpected answer from \"https://vc.example:443/sdk\": 500"},
      {"answer without reference", XmlResponse(SoapAnswer("CreateListView", "<returnval>x</returnval>")),
       "CreateListView: answer without a managed object reference"},
      {"recorded lost session", XmlResponse(ReadTestdata("fault_not_authenticated.xml"), 500),
       "ServerFaultCode: The session is not authenticated."},
  };
  // The same client is used for all rows, so a foreign answer must not leave it unable to make the
  // next call.
  auto c = MustConnect();
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The handler for the method is replaced in each round and holds its own copy of the row's
    // response.
    fake->On("CreateListView", [resp = tc.resp](const HttpRequest&) -> Result<HttpResponse> { return resp; });
    auto v = c->CreateListView(Context::Background(), {MoRef{"Datastore", "ds-1"}});
    ASSERT_FALSE(v.ok());
    EXPECT_THAT(v.error().Text(), HasSubstr(tc.want));
    // Error texts can end up in logs, so the password must not appear in them in its plain form.
    EXPECT_THAT(v.error().Text(), Not(HasSubstr(kPassword)));
  }
}

TEST_F(ClientTest, ConcurrentCallsShareTheSession) {
  // Atomic because eight client threads can reach the handler at once.
  std::atomic<int> served{0};
  fake->On("RetrievePropertiesEx", [&](const HttpRequest& r) -> Result<HttpResponse> {
    ++served;
    // A request without the session cookie gets the recorded "not authenticated" fault, so a
    // thread that lost the session would lower the count of good answers.
    if (r.Headers.end() == std::find(r.Headers.begin(), r.Headers.end(),
                                     std::pair<std::string, std::string>{"Cookie", "vmware_soap_session=\"52a1-fake\""})) {
      return XmlResponse(ReadTestdata("fault_not_authenticated.xml"), 500);
    }
    return XmlResponse(ReadTestdata("retrieve_page3.xml"));
  });
  auto c = MustConnect();
  ASSERT_TRUE(c);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // Each thread shares the one client without a lock of its own, so the client has to guard
        // its state during calls.
        auto o = c->RetrieveOne(Context::Background(), MoRef{"HostSystem", "host-61"}, {"summary.config.name"});
        if (o.ok() && o->String("summary.config.name") == "DC0_C0_H2") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 25 calls make 200. `served` must be 200 as well, which shows that no call was
  // repeated behind the caller's back.
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(served.load(), 200);
}

TEST_F(ClientTest, PerformanceQueriesAreEncodedAndSamplesDecoded) {
  fake->OnBody("QueryPerf", ReadTestdata("query_perf.xml"));
  auto c = MustConnect();
  ASSERT_TRUE(c);
  PerfQuerySpec q;
  q.Entity = {"HostSystem", "host-21"};
  q.MaxSample = 1;
  q.IntervalId = 20;
  // The second metric has an empty instance, and the request must still contain an empty
  // <instance> element for it rather than leave it out.
  q.MetricId = {{1, "*"}, {2, ""}};
  q.Format = "normal";
  auto got = c->QueryPerf(Context::Background(), {q});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The elements are compared in the order they are written, with the metrics between maxSample
  // and intervalId, which differs from the order of the assignments above.
  EXPECT_THAT(fake->Requests().back().Body,
              HasSubstr("<_this type=\"PerformanceManager\">PerfMgr</_this><querySpec><entity type=\"HostSystem\">host-21</entity>"
                        "<maxSample>1</maxSample><metricId><counterId>1</counterId><instance>*</instance></metricId>"
                        "<metricId><counterId>2</counterId><instance></instance></metricId><intervalId>20</intervalId>"
                        "<format>normal</format></querySpec>"));
  ASSERT_EQ(got->size(), 1u);
  const PerfEntityMetric& m = (*got)[0];
  EXPECT_EQ(m.Entity, (MoRef{"HostSystem", "host-21"}));
  ASSERT_EQ(m.SampleInfo.size(), 2u);
  EXPECT_EQ(m.SampleInfo[0].Interval, 20);
  EXPECT_FALSE(m.SampleInfo[0].Timestamp.IsZero());
  ASSERT_EQ(m.Series.size(), 2u);
  EXPECT_EQ(m.Series[0].Id.CounterId, 1);
  EXPECT_EQ(m.Series[0].Id.Instance, "*");
  // A series without values is kept with an empty list, so the series after it stays at index 1
  // and can still be matched to its counter.
  EXPECT_TRUE(m.Series[0].Values.empty());
  EXPECT_THAT(m.Series[1].Values, ElementsAre(4861, 2948));

  // Comma-separated answers are read too.
  fake->OnBody("QueryPerf", SoapAnswer("QueryPerf",
      "<returnval xsi:type=\"PerfEntityMetricCSV\"><entity type=\"HostSystem\">host-9</entity><sampleInfoCSV>20,2024-01-01T00:00:00Z</sampleInfoCSV>"
      "<value xsi:type=\"PerfMetricSeriesCSV\"><id><counterId>6</counterId><instance>0</instance></id><value>10,-1,30</value></value></returnval>"));
  // The same query now gets the CSV form. "10,-1,30" is split into three numbers, and the negative
  // one is kept as a value.
  got = c->QueryPerf(Context::Background(), {q});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_THAT((*got)[0].Series[0].Values, ElementsAre(10, -1, 30));
  EXPECT_EQ((*got)[0].Series[0].Id.Instance, "0");
}

// Makes a page of `count` events with consecutive keys from `first_key`: EventPage(100, 100)
// covers 100 to 199. The key also appears in the message, so a test can tell which event it
// received.
std::string EventPage(int first_key, int count) {
  std::string inner;
  for (int i = 0; i < count; ++i) {
    int k = first_key + i;
    inner += "<returnval xsi:type=\"VmPoweredOnEvent\"><key>" + std::to_string(k) + "</key><chainId>" + std::to_string(k) +
             "</chainId><createdTime>2024-01-31T10:00:00Z</createdTime><fullFormattedMessage>event " + std::to_string(k) +
             "</fullFormattedMessage></returnval>";
  }
  return SoapAnswer("ReadNextEvents", inner);
}

TEST_F(ClientTest, EventPagesAreReadToTheEndAndTheCollectorDestroyed) {
  // Both rounds share the setup and differ in the third page, so the collector's cleanup is
  // checked after success and after a failure in the middle of reading.
  for (bool fail_third_page : {false, true}) {
    SCOPED_TRACE(fail_third_page ? "third page fails" : "all pages read");
    fake = std::make_shared<FakeTransport>();
    fake->ServeLogin();
    fake->OnBody("CreateCollectorForEvents", SoapAnswer("CreateCollectorForEvents", "<returnval type=\"EventHistoryCollector\">session[1]c-1</returnval>"));
    fake->OnBody("RewindCollector", SoapAnswer("RewindCollector", ""));
    fake->OnBody("DestroyCollector", SoapAnswer("DestroyCollector", ""));
    std::atomic<int> page{0};
    fake->On("ReadNextEvents", [&](const HttpRequest&) -> Result<HttpResponse> {
      // `p` is the zero-based number of the read. Reads 0 and 1 give 100 events each, read 2 gives
      // 50 or the fault, and later ones give an empty page.
      int p = page++;
      if (p == 2 && fail_third_page) return XmlResponse(SoapFault("The object has already been deleted", "ManagedObjectNotFound"), 500);
      if (p < 2) return XmlResponse(EventPage(p * 100, 100));
      if (p == 2) return XmlResponse(EventPage(200, 50));
      return XmlResponse(SoapAnswer("ReadNextEvents", ""));
    });
    auto c = MustConnect();
    ASSERT_TRUE(c);
    EventFilterSpec f;
    f.BeginTime = *ParseRFC3339("2024-01-31T09:40:00Z");
    f.EndTime = *ParseRFC3339("2024-01-31T10:00:00Z");
    auto events = c->CollectEvents(Context::Background(), f, 100);
    // Checked before the two outcomes part, because the collector must be destroyed exactly once
    // in either of them.
    EXPECT_EQ(fake->Count("DestroyCollector"), 1);
    if (fail_third_page) {
      ASSERT_FALSE(events.ok());
      continue;
    }
    ASSERT_TRUE(events.ok()) << events.error().Text();
    ASSERT_EQ(events->size(), 250u);
    EXPECT_EQ((*events)[0].Type(), "VmPoweredOnEvent");
    EXPECT_EQ((*events)[249].String("fullFormattedMessage"), "event 249");
    // Four reads for 250 events: the short page of 50 does not end the reading, the empty page
    // after it does.
    EXPECT_EQ(fake->Count("ReadNextEvents"), 4);
    // The filter carries only the time range, and pages ask for 100 events.
    auto reqs = fake->Requests();
    EXPECT_THAT(reqs[2].Body, HasSubstr("<filter><time><beginTime>2024-01-31T09:40:00Z</beginTime><endTime>2024-01-31T10:00:00Z</endTime></time></filter>"));
    // Request 2 creates the collector and request 3 rewinds it, so the first read is at index 4.
    EXPECT_THAT(reqs[4].Body, HasSubstr("<_this type=\"EventHistoryCollector\">session[1]c-1</_this><maxCount>100</maxCount>"));
  }
}

// A server that pages or hands out events without end is asked a bounded number of times: the
// read ends with an error naming the server, and the server's paging state or collector is let
// go as on any failure.
TEST_F(ClientTest, EndlessPagingAndRepeatedEventPagesEndWithAnErrorNamingTheServer) {
  // A page of one object and a continuation token, the token chosen per page.
  auto page = [](const std::string& token) {
    return SoapAnswer("ContinueRetrievePropertiesEx",
                      "<returnval><token>" + token + "</token><objects><obj type=\"HostSystem\">host-1</obj><propSet>"
                      "<name>name</name><val xsi:type=\"xsd:string\">h</val></propSet></objects></returnval>");
  };
  struct Case {
    const char* name;
    std::function<std::string(int call)> next_token;  // the token of the n-th continuation page
    std::string want;
    // Continuation calls made before the client gives up; the first page is not counted. With
    // tokens 10, 11, 12, 10 the repeat is seen after four calls, when five pages have been read,
    // so the error names page 6, the one that would come next. With fresh tokens the first page
    // and kMaxRetrievePages - 1 continuations use up the limit exactly.
    int want_continues;
  } cases[] = {
      {"the same token again", [](int) { return std::string("7"); }, "repeats a continuation token (page 4)", 2},
      {"a token repeated later", [](int n) { return std::to_string(n % 3 + 10); }, "repeats a continuation token (page 6)",
       4},
      {"a fresh token every page", [](int n) { return "t" + std::to_string(n); },
       "answers more than " + std::to_string(kMaxRetrievePages) + " pages", kMaxRetrievePages - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = std::make_shared<FakeTransport>();
    fake->ServeLogin();
    fake->OnBody("RetrievePropertiesEx", page("1"));
    std::atomic<int> calls{0};
    // `calls` is declared inside the loop, so each case starts its token sequence at 0.
    fake->On("ContinueRetrievePropertiesEx",
             [&](const HttpRequest&) -> Result<HttpResponse> { return XmlResponse(page(c.next_token(calls++))); });
    fake->OnBody("CancelRetrievePropertiesEx", SoapAnswer("CancelRetrievePropertiesEx", ""));
    auto client = MustConnect();
    ASSERT_TRUE(client);
    auto got = client->RetrieveView(Context::Background(), MoRef{"ContainerView", "v"}, "HostSystem", {"name"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "RetrievePropertiesEx: \"https://vc.example:443/sdk\" " + c.want);
    EXPECT_EQ(fake->Count("ContinueRetrievePropertiesEx"), c.want_continues);
    EXPECT_EQ(fake->Count("CancelRetrievePropertiesEx"), 1) << "the server's paging state is released";
  }

  // Events: a server answering the same page (or pages of events already read) forever.
  fake = std::make_shared<FakeTransport>();
  fake->ServeLogin();
  fake->OnBody("CreateCollectorForEvents",
               SoapAnswer("CreateCollectorForEvents", "<returnval type=\"EventHistoryCollector\">c-1</returnval>"));
  fake->OnBody("RewindCollector", SoapAnswer("RewindCollector", ""));
  fake->OnBody("DestroyCollector", SoapAnswer("DestroyCollector", ""));
  std::atomic<int> pages{0};
  fake->On("ReadNextEvents", [&](const HttpRequest&) -> Result<HttpResponse> {
    const int p = pages++;
    // The first page holds keys 0 to 99 and the second 50 to 149, which still brings 50 new events
    // and is accepted. The third holds 50 to 149 again and nothing new, so the read ends there
    // with an error. A partial overlap alone is therefore not a failure.
    return XmlResponse(EventPage(p == 0 ? 0 : 50, 100));  // the second page overlaps, the third repeats it
  });
  auto client = MustConnect();
  ASSERT_TRUE(client);
  auto events = client->CollectEvents(Context::Background(), EventFilterSpec{}, 100);
  ASSERT_FALSE(events.ok());
  EXPECT_EQ(events.error().Text(),
            "ReadNextEvents: \"https://vc.example:443/sdk\" answers a page of events already read (page 3)");
  EXPECT_EQ(fake->Count("ReadNextEvents"), 3);
  // The collector is destroyed after this error as well, although the server never sent an empty
  // page.
  EXPECT_EQ(fake->Count("DestroyCollector"), 1);
}

// Answers that carry a session or a reference are bounded far below those that carry data.
TEST_F(ClientTest, EachCallHasAnAnswerBoundFittedToIt) {
  fake->OnBody("RetrievePropertiesEx", ReadTestdata("retrieve_page3.xml"));
  fake->OnBody("CreateContainerView", SoapAnswer("CreateContainerView", "<returnval type=\"ContainerView\">v-1</returnval>"));
  auto c = MustConnect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->CreateContainerView(Context::Background(), c->Content().RootFolder, {"HostSystem"}, true).ok());
  ASSERT_TRUE(c->RetrieveView(Context::Background(), MoRef{"ContainerView", "v-1"}, "HostSystem", {"name"}).ok());
  std::map<std::string, size_t> bound;
  // Records the answer bound that each request passed to the transport, by method name. A method
  // that was not called would read as 0 below and fail its comparison.
  for (const auto& r : fake->Requests()) bound[SoapMethod(r.Body)] = r.MaxBody;
  EXPECT_EQ(bound["RetrieveServiceContent"], kMaxSmallAnswerBytes);
  EXPECT_EQ(bound["Login"], kMaxSmallAnswerBytes);
  EXPECT_EQ(bound["CreateContainerView"], kMaxSmallAnswerBytes);
  EXPECT_EQ(bound["RetrievePropertiesEx"], kMaxAnswerBytes);
  // Keeps the two limits clearly apart: the data limit must be more than 64 times the small one,
  // so a change to either constant can break this check.
  EXPECT_LT(kMaxSmallAnswerBytes * 64, kMaxAnswerBytes);
}

TEST_F(ClientTest, EventFilterWithEntityAndTypes) {
  fake->OnBody("CreateCollectorForEvents", SoapAnswer("CreateCollectorForEvents", "<returnval type=\"EventHistoryCollector\">c-2</returnval>"));
  auto c = MustConnect();
  ASSERT_TRUE(c);
  EventFilterSpec f;
  // Setting the entity also writes a recursion of "all", which the caller does not choose here. No
  // time range is set, and the expected filter accordingly has no <time> element.
  f.Entity = MoRef{"HostSystem", "host-21"};
  f.EventTypeId = {"VmPoweredOnEvent", "VmRemovedEvent"};
  f.MaxCount = 10;
  auto col = c->CreateCollectorForEvents(Context::Background(), f);
  ASSERT_TRUE(col.ok()) << col.error().Text();
  EXPECT_EQ(*col, (MoRef{"EventHistoryCollector", "c-2"}));
  EXPECT_THAT(fake->Requests().back().Body,
              HasSubstr("<filter><entity><entity type=\"HostSystem\">host-21</entity><recursion>all</recursion></entity>"
                        "<eventTypeId>VmPoweredOnEvent</eventTypeId><eventTypeId>VmRemovedEvent</eventTypeId><maxCount>10</maxCount></filter>"));
}

// Answers a read of the task's `info` property. `error_xml` goes in directly after the state and
// is empty unless a test wants a failed task.
std::string TaskInfoAnswer(const std::string& state, const std::string& error_xml = "") {
  return SoapAnswer("RetrievePropertiesEx",
                    "<returnval><objects><obj type=\"Task\">task-9</obj><propSet><name>info</name><val xsi:type=\"TaskInfo\">"
                    "<key>task-9</key><task type=\"Task\">task-9</task><state>" + state + "</state>" + error_xml +
                    "</val></propSet></objects></returnval>");
}

TEST_F(ClientTest, TasksAreAwaitedAndTheirFaultTextReported) {
  struct Case {
    std::string name;
    std::vector<std::string> states;
    std::string error_xml;
    std::string want_error;
  } cases[] = {
      {"success after running", {"queued", "running", "success"}, "", ""},
      {"error with message", {"running", "error"},
       "<error><fault xsi:type=\"InvalidPowerState\"><requestedState>poweredOn</requestedState></fault>"
       "<localizedMessage>The attempted operation cannot be performed in the current state (Powered on).</localizedMessage></error>",
       "The attempted operation cannot be performed in the current state (Powered on)."},
      {"error without message", {"error"}, "<error><fault xsi:type=\"InvalidState\"/><localizedMessage></localizedMessage></error>",
       "InvalidState"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake = std::make_shared<FakeTransport>();
    fake->ServeLogin();
    fake->OnBody("PowerOnVM_Task", SoapAnswer("PowerOnVM_Task", "<returnval type=\"Task\">task-9</returnval>"));
    std::atomic<size_t> n{0};
    fake->On("RetrievePropertiesEx", [&](const HttpRequest&) -> Result<HttpResponse> {
      // Walks through the states one poll at a time and stays on the last one, so extra polls
      // would not run past the end but would still raise `n`.
      size_t i = std::min(n++, tc.states.size() - 1);
      bool last = i + 1 == tc.states.size();
      // The error details are sent with the final state alone; the polls before it look like those
      // of a healthy task.
      return XmlResponse(TaskInfoAnswer(tc.states[i], last ? tc.error_xml : ""));
    });
    auto c = MustConnect();
    ASSERT_TRUE(c);
    Error err = c->PowerOnVM(Context::Background(), MoRef{"VirtualMachine", "vm-42"});
    EXPECT_THAT(fake->Requests()[2].Body, HasSubstr("<PowerOnVM_Task xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">vm-42</_this></PowerOnVM_Task>"));
    if (tc.want_error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      // The fault's localized message is reported as it stands. When that message is empty, the
      // type name of the fault, here InvalidState, takes its place.
      EXPECT_EQ(err.Text(), tc.want_error);
    }
    // One poll for each scripted state shows that waiting goes on through queued and running, and
    // stops at the first success or error.
    EXPECT_EQ(n.load(), tc.states.size());
  }
}

TEST_F(ClientTest, WaitingForATaskStopsWhenTheContextIsCancelled) {
  // The task stays in the running state forever, so the wait can end just through the cancel.
  fake->On("RetrievePropertiesEx", [](const HttpRequest&) -> Result<HttpResponse> { return XmlResponse(TaskInfoAnswer("running")); });
  auto c = MustConnect();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the wait has polled the task a few times (it is still running).
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread stopper([&, cancel = cancel] {
    // Waits for two polls so that the cancel hits a wait in progress and not its start. The
    // 20-second limit lets the thread go on to the cancel even if the polls do not come, so the
    // test cannot hang here.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         fake->Count("RetrievePropertiesEx") < 2 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Written before the cancel and read after the join below, so the two threads do not race on
    // it.
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto r = c->WaitForTask(ctx, MoRef{"Task", "task-9"});
  // Taken before the join, so the time needed to finish the helper thread does not count towards
  // the limit of five seconds.
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrContextCanceled)) << r.error().Text();
  EXPECT_GE(fake->Count("RetrievePropertiesEx"), 2);
  EXPECT_LT(ended - cancelled_at, std::chrono::seconds(5)) << "the wait ends soon after the cancel";
}

// Builds an update that replaces the whole latestPage property with the given keys, in the given
// order. The client gets full pages, not differences, and has to find the new events itself.
std::string LatestPageUpdate(const std::string& version, const std::vector<int>& keys) {
  std::string events;
  for (int k : keys) {
    events += "<Event xsi:type=\"VmPoweredOnEvent\"><key>" + std::to_string(k) + "</key><fullFormattedMessage>e" +
              std::to_string(k) + "</fullFormattedMessage></Event>";
  }
  return SoapAnswer("WaitForUpdatesEx",
                    "<returnval><version>" + version + "</version><filterSet><filter type=\"PropertyFilter\">f-1</filter>"
                    "<objectSet><kind>modify</kind><obj type=\"EventHistoryCollector\">c-1</obj><changeSet><name>latestPage</name>"
                    "<op>assign</op><val xsi:type=\"ArrayOfEvent\">" + events + "</val></changeSet></objectSet></filterSet></returnval>");
}

TEST_F(ClientTest, EventTailHandsNewEventsNewestFirstAndCleansUp) {
  fake->OnBody("CreateCollectorForEvents", SoapAnswer("CreateCollectorForEvents", "<returnval type=\"EventHistoryCollector\">c-1</returnval>"));
  fake->OnBody("SetCollectorPageSize", SoapAnswer("SetCollectorPageSize", ""));
  fake->OnBody("CreatePropertyCollector", SoapAnswer("CreatePropertyCollector", "<returnval type=\"PropertyCollector\">pc-2</returnval>"));
  fake->OnBody("CreateFilter", SoapAnswer("CreateFilter", "<returnval type=\"PropertyFilter\">f-1</returnval>"));
  fake->OnBody("DestroyPropertyCollector", SoapAnswer("DestroyPropertyCollector", ""));
  fake->OnBody("DestroyCollector", SoapAnswer("DestroyCollector", ""));
  std::atomic<int> call{0};
  std::vector<std::string> versions;
  std::mutex vmu;
  fake->On("WaitForUpdatesEx", [&](const HttpRequest& r) -> Result<HttpResponse> {
    {
      std::lock_guard<std::mutex> lk(vmu);
      auto b = r.Body.find("<version>");
      // Skips the nine characters of "<version>" and takes the text up to the closing tag. A
      // request without the element is recorded as an empty version.
      versions.push_back(b == std::string::npos ? "" : r.Body.substr(b + 9, r.Body.find("</version>") - b - 9));
    }
    // The page {5, 4, 3} is new as a whole. The expired wait brings nothing and causes no batch.
    // Of {3, 4, 5, 6, 7} just 7 and 6 are new, and they are handed over newest first although the
    // page lists them the other way round. The last page adds 8.
    switch (call++) {
      case 0: return XmlResponse(LatestPageUpdate("1", {5, 4, 3}));
      case 1: return XmlResponse(SoapAnswer("WaitForUpdatesEx", ""));  // the wait expired
      case 2: return XmlResponse(LatestPageUpdate("2", {3, 4, 5, 6, 7}));  // any page order
      default: return XmlResponse(LatestPageUpdate("3", {8, 7, 6, 5, 4}));
    }
  });
  auto c = MustConnect();
  ASSERT_TRUE(c);
  std::vector<std::vector<int64_t>> batches;
  EventFilterSpec f;
  f.Entity = MoRef{"HostSystem", "host-21"};
  Error err = c->TailEvents(Context::Background(), f, 10, [&](const std::vector<Value>& events) -> Error {
    std::vector<int64_t> keys;
    for (const auto& e : events) keys.push_back(e.Int("key"));
    batches.push_back(keys);
    // The error on the third batch is what ends the tail, which otherwise would go on waiting for
    // updates.
    return batches.size() == 3 ? Error::New("handler stops") : Error();
  });
  EXPECT_EQ(err.Text(), "handler stops");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_THAT(batches[0], ElementsAre(5, 4, 3));
  EXPECT_THAT(batches[1], ElementsAre(7, 6));
  EXPECT_THAT(batches[2], ElementsAre(8));
  // Each wait sends the version of the last update received. The expired wait carried none, so "1"
  // is sent twice.
  EXPECT_THAT(versions, ElementsAre("", "1", "1", "2"));
  // Both server objects created for the tail are released, although it ended with an error from
  // the handler.
  EXPECT_EQ(fake->Count("DestroyPropertyCollector"), 1);
  EXPECT_EQ(fake->Count("DestroyCollector"), 1);
  auto reqs = fake->Requests();
  bool saw_filter = false;
  for (const auto& r : reqs) {
    if (SoapMethod(r.Body) == "CreateFilter") {
      saw_filter = true;
      EXPECT_THAT(r.Body, HasSubstr("<_this type=\"PropertyCollector\">pc-2</_this><spec><propSet><type>EventHistoryCollector</type>"
                                    "<all>false</all><pathSet>latestPage</pathSet></propSet><objectSet><obj type=\"EventHistoryCollector\">c-1</obj>"));
    }
    if (SoapMethod(r.Body) == "WaitForUpdatesEx") {
      // The waits go to pc-2, the collector created for this tail, and the filter above is placed
      // on the same one. The default property collector is not used for it.
      EXPECT_THAT(r.Body, HasSubstr("<_this type=\"PropertyCollector\">pc-2</_this>"));
    }
  }
  // Without this flag the loop would pass even if no CreateFilter request had been sent.
  EXPECT_TRUE(saw_filter);
}


// Each request carries its own time limit to the transport: the call limit for ordinary calls
// (the connection's own calls included), the wait plus the call limit for a bounded
// WaitForUpdatesEx, a day for an unbounded one, and the logout limit for a logout, explicit or
// made when the client is destroyed.
TEST_F(ClientTest, EveryCallCarriesItsTimeLimitToTheTransport) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  fake->OnBody("CreateFilter", SoapAnswer("CreateFilter", "<returnval type=\"PropertyFilter\">f-1</returnval>"));
  fake->OnBody("WaitForUpdatesEx", SoapAnswer("WaitForUpdatesEx", ""));
  auto url = SdkURL("vc.example:443", "admin@vsphere.local", kPassword);
  ASSERT_TRUE(url.ok());
  Options o;
  o.Transport = fake;
  o.CallTimeout = seconds(7);
  o.LogoutTimeout = milliseconds(1500);
  // Looks up the limit by request index, so `want` must list the calls in the exact order in which
  // they are made.
  auto limit_of = [&](size_t i) { return fake->Requests().at(i).Timeout; };
  struct Want {
    std::string method;
    Duration limit;
  };
  // Declared outside the block below so that it outlives the client, whose destructor sends one
  // more request.
  std::vector<Want> want;
  {
    auto c = Client::Connect(Context::Background(), *url, o);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    want.push_back({"RetrieveServiceContent", seconds(7)});
    want.push_back({"Login", seconds(7)});

    // A duration of zero selects the client's call limit of 7 s. The next call passes 2 s, which
    // replaces that limit for this request.
    ASSERT_TRUE((*c)->Invoke(Context::Background(), "CreateFilter", MoRef{"PropertyCollector", "pc-1"}, "", Duration{0}));
    want.push_back({"CreateFilter", seconds(7)});
    ASSERT_TRUE((*c)->Invoke(Context::Background(), "CreateFilter", MoRef{"PropertyCollector", "pc-1"}, "", seconds(2)));
    want.push_back({"CreateFilter", seconds(2)});

    WaitOptions bounded;
    bounded.MaxWaitSeconds = 40;
    ASSERT_TRUE((*c)->WaitForUpdatesEx(Context::Background(), MoRef{}, "", bounded));
    // The server may hold the request for the full 40 s, so the transport gets 47 s; with 7 s
    // alone an ordinary wait would be cut off.
    want.push_back({"WaitForUpdatesEx", seconds(40) + seconds(7)});
    ASSERT_TRUE((*c)->WaitForUpdatesEx(Context::Background(), MoRef{}, "3", WaitOptions{}));
    want.push_back({"WaitForUpdatesEx", hours(24)});

    EXPECT_FALSE((*c)->Logout(Context::Background()));
    want.push_back({"Logout", milliseconds(1500)});
    // Opens a new session after the explicit logout. Without it the destructor would have nothing
    // to log out and the last expected request would be missing.
    ASSERT_FALSE((*c)->Login(Context::Background()));
    want.push_back({"Login", seconds(7)});
  }
  want.push_back({"Logout", milliseconds(1500)});  // made by the destructor
  auto methods = fake->Methods();
  // A fatal check, because the loop indexes both lists by the same number.
  ASSERT_EQ(methods.size(), want.size()) << ::testing::PrintToString(methods);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + want[i].method);
    EXPECT_EQ(methods[i], want[i].method);
    EXPECT_EQ(limit_of(i), want[i].limit);
  }
}

}  // namespace
}  // namespace vmwp::vsphere
