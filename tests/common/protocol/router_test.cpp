// Route matching of received requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/io/io.h"
#include "common/protocol/http.h"

namespace vmwp::protocol {
namespace {

// The handler answers its own name as the body, so a test can tell apart two routes with the same
// path. The name is captured by value because the handler outlives this call.
Route Named(std::string path, std::string name) {
  return Route{std::move(path), [name](const Request&) -> Result<Response> {
                 Response r;
                 r.Status = 200;
                 r.Body = name;
                 return r;
               }};
}

// Which route (by the body its handler answers) a request for `target` reaches; "" for none.
std::string RouteFor(const std::vector<Route>& routes, const std::string& target,
                     std::map<std::string, std::string>* params = nullptr) {
  // Each lookup takes the full way through a new server: the target is parsed out of a real
  // request line and matched against the registered routes.
  io::StringReader r("POST " + target + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  serverHTTP s;
  s.SetReqRespStream(&r, nullptr);
  EXPECT_FALSE(s.RegisterRoutes(routes));
  auto req = s.ReceiveRequest();
  EXPECT_TRUE(req) << req.error().Text();
  // A request that matches no route is still received without error; its Route is just empty. In
  // that case params is left untouched.
  if (!req || !req->Route) return "";
  EXPECT_EQ(req->Path, target) << "the path keeps its query";
  if (params != nullptr) *params = req->PathParams;
  return *req->Route->Handle(*req)->Body;
}

TEST(Routes, Matching) {
  // The first route that matches wins, so "hosts-second" is not reached, and the empty template
  // catches nothing, not even "/". The count template shows that braces may nest inside a
  // variable.
  const std::vector<Route> routes = {
      Named("", "empty"),
      Named("/vmware/hosts", "hosts"),
      Named("/vmware/hosts", "hosts-second"),
      Named("/vmware/metrics/performance", "perf"),
      Named("/vmware/vm/{id}/power", "power"),
      Named("/vmware/action/{op:(?:on|off)}", "action"),
      Named("/vmware/count/{n:[0-9]{1,3}}", "count"),
  };
  struct Case {
    const char* target;
    const char* want;
  };
  // A template must cover the whole path up to the query, so a trailing slash, other letter case
  // or a fourth digit fails. A plain {id} takes exactly one segment that is not empty: "vm-42"
  // fits, "" and "a/b" do not.
  const Case cases[] = {
      {"/vmware/hosts", "hosts"},
      {"/vmware/hosts?refresh=1", "hosts"},
      {"/vmware/hosts/", ""},
      {"/VMWARE/hosts", ""},
      {"/vmware/metrics/performance", "perf"},
      {"/vmware/vm/vm-42/power", "power"},
      {"/vmware/vm//power", ""},
      {"/vmware/vm/a/b/power", ""},
      {"/vmware/action/on", "action"},
      {"/vmware/action/reboot", ""},
      {"/vmware/count/123?x", "count"},
      {"/vmware/count/1234", ""},
      {"/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(RouteFor(routes, c.target), c.want);
  }
}

TEST(Routes, VariablesAreDelivered) {
  std::map<std::string, std::string> params;
  // The value of disk ends before the question mark: the query stays out of the variables.
  EXPECT_EQ(RouteFor({Named("/vm/{id}/disk/{disk:[a-z]+}", "d")}, "/vm/vm-7/disk/sda?q=1", &params), "d");
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"id", "vm-7"}, {"disk", "sda"}}));
}

TEST(Routes, BadTemplatesAreRefusedAndTheRestStillWork) {
  serverHTTP s;
  // The error names the broken template, yet registration goes on past it, so /c is still
  // reachable.
  Error e = s.RegisterRoutes({Named("/a/{", "x"), Named("/b/{v:(x)}", "y"), Named("/c", "c")});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), ::testing::HasSubstr("/a/{"));
  io::StringReader r("POST /c HTTP/1.1\r\n\r\n");
  s.SetReqRespStream(&r, nullptr);
  auto req = s.ReceiveRequest();
  ASSERT_TRUE(req && req->Route);
  EXPECT_EQ(req->Route->Path, "/c");
}

TEST(Routes, LongPathsDoNotReachTheExpressionEngine) {
  // One segment of 100000 letters, which {id} would take if it were short. Over the length limit,
  // a template with a variable simply does not match.
  std::string longpath = "/vm/" + std::string(100000, 'a');
  EXPECT_EQ(RouteFor({Named("/vm/{id}", "v")}, longpath), "");
  EXPECT_EQ(RouteFor({Named(longpath, "lit")}, longpath), "lit") << "literal templates have no length limit";
}

}  // namespace
}  // namespace vmwp::protocol
