// The HTTPS transports against a local TLS server: certificate policy, SSL_CERT_FILE and
// SSL_CERT_DIR, basic authorization from user-info, connection reuse, answers in every framing,
// proxies from the environment, and failures of the peer (errors, never crashes or hangs).
//
// One contract for both transports: each case runs on the blocking client (HttpsClient) and on
// the asynchronous one (AsyncHttpsClient on an I/O core, its answer waited for here).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/reactor/reactor.h"
#include "vsphere/async_http.h"
#include "vsphere/client.h"
#include "vsphere/fake_transport.h"
#include "vsphere/http.h"
#include "vsphere/internal/http_direct.h"
#include "vsphere/tls_server.h"
#include "support/proc/process.h"
#include "testutil/silent_port.h"

namespace vmwp::vsphere {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vmwp::testing::TlsServer;

// One environment variable set (or, with null, unset) while the object lives.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    const char* cur = std::getenv(name);
    had_ = cur != nullptr;
    if (cur) old_ = cur;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Trust roots for one test: SSL_CERT_FILE / SSL_CERT_DIR are set while it lives (no transfer
// runs while they change).
class TrustEnv {
 public:
  TrustEnv(const char* file, const char* dir) : file_("SSL_CERT_FILE", file), dir_("SSL_CERT_DIR", dir) {}

 private:
  EnvVar file_, dir_;
};

TlsServer::Reply Ok(const std::string& body) {
  TlsServer::Reply r;
  r.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

Url MustParse(const std::string& s) {
  auto u = ParseURL(s);
  EXPECT_TRUE(u.ok()) << u.error().Text();
  return u.ok() ? *u : Url();
}

// A transport under test, with the small-document helpers of HttpsClient.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) = 0;
  Result<HttpResponse> Get(const Context& ctx, const Url& url, bool insecure) {
    HttpRequest req;
    req.URL = url;
    req.Insecure = insecure;
    req.MaxBody = kMaxSmallDocumentBytes;
    return Do(ctx, req);
  }
  Result<HttpResponse> Post(const Context& ctx, const Url& url, std::string body, std::string_view content_type,
                            bool insecure) {
    HttpRequest req;
    req.Method = "POST";
    req.URL = url;
    req.Body = std::move(body);
    req.Insecure = insecure;
    req.Headers.emplace_back("Content-Type", std::string(content_type));
    req.MaxBody = kMaxSmallDocumentBytes;
    return Do(ctx, req);
  }
};

class BlockingTransport final : public Transport {
 public:
  explicit BlockingTransport(HttpOptions o) : client_(std::move(o)) {}
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override { return client_.Do(ctx, req); }

 private:
  HttpsClient client_;
};

class AsyncTransport final : public Transport {
 public:
  AsyncTransport(reactor::Reactor& core, HttpOptions o) : client_(core, std::move(o)) {}
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    auto answer = Chan<Result<HttpResponse>>::Make(1);
    client_.Do(ctx, req, [answer](Result<HttpResponse> r) { EXPECT_TRUE(answer.TrySend(std::move(r))) << "twice"; });
    return *answer.Recv();
  }

 private:
  AsyncHttpsClient client_;
};

enum class Kind { kBlocking, kAsync };

class HttpsTest : public ::testing::TestWithParam<Kind> {
 protected:
  std::unique_ptr<Transport> MakeClient(HttpOptions o = {}) {
    if (GetParam() == Kind::kBlocking) return std::make_unique<BlockingTransport>(std::move(o));
    return std::make_unique<AsyncTransport>(core_, std::move(o));
  }
  reactor::Reactor core_{{.workers = 2}};
};

INSTANTIATE_TEST_SUITE_P(Transports, HttpsTest, ::testing::Values(Kind::kBlocking, Kind::kAsync),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                           return i.param == Kind::kBlocking ? std::string("Blocking") : std::string("Async");
                         });

TEST_P(HttpsTest, CertificatePolicy) {
  TlsServer ip_server({.sans = {"127.0.0.1"}});
  TlsServer name_only({.sans = {"vsphere.invalid"}});  // valid and trusted, but not for 127.0.0.1
  for (TlsServer* s : {&ip_server, &name_only}) s->SetHandler([](const TlsServer::Request&) { return Ok("hello"); });
  std::string bundle = ip_server.CertFile() + ".both";
  {
    std::string cmd = "cat " + ip_server.CertFile() + " " + name_only.CertFile() + " > " + bundle;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  auto client = MakeClient();
  struct Case {
    std::string name;
    TlsServer* server;
    const char* trust_file;
    bool insecure;
    std::string want_error;  // empty: 200
    std::string_view want_fault = {};
  } cases[] = {
      {"untrusted certificate refused", &ip_server, nullptr, false, "SSL certificate problem", kCertSelfSigned},
      {"untrusted certificate accepted when unverified", &ip_server, nullptr, true, ""},
      {"trusted through SSL_CERT_FILE", &ip_server, bundle.c_str(), false, ""},
      {"trusted but name mismatch refused", &name_only, bundle.c_str(), false, "127.0.0.1", kCertNameMismatch},
      {"name mismatch accepted when unverified", &name_only, nullptr, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustEnv env(c.trust_file, nullptr);
    auto r = client->Get(Context::Background(), MustParse(c.server->URL("/sdk/vimService.wsdl")), c.insecure);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->StatusCode, 200);
      EXPECT_EQ(r->Status, "200 OK");
      EXPECT_EQ(r->Body, "hello");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().Text(), HasSubstr(c.want_error));
      EXPECT_THAT(r.error().Text(), HasSubstr("GET \"" + c.server->URL("/sdk/vimService.wsdl") + "\""));
      // Why, as a kind a caller can act on (the texts are the TLS library's).
      EXPECT_EQ(r.error().Fault(), c.want_fault);
    }
  }
  std::remove(bundle.c_str());
}

TEST_P(HttpsTest, SslCertDirAddsTrustRootsByHash) {
  TlsServer server({.sans = {"127.0.0.1"}});
  server.SetHandler([](const TlsServer::Request&) { return Ok("dir"); });
  char tmpl[] = "/tmp/vmwp-certdir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  FILE* f = std::fopen(server.CertFile().c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(x, nullptr);
  char hash[16];
  std::snprintf(hash, sizeof(hash), "%08lx.0", X509_subject_name_hash(x));
  X509_free(x);
  std::string link = dir + "/" + hash;
  ASSERT_EQ(symlink(server.CertFile().c_str(), link.c_str()), 0);
  auto client = MakeClient();
  {
    TrustEnv env(nullptr, ("/nonexistent:" + dir).c_str());
    auto r = client->Get(Context::Background(), MustParse(server.URL("/")), false);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Body, "dir");
  }
  unlink(link.c_str());
  rmdir(dir.c_str());
}

TEST_P(HttpsTest, UserInfoBecomesBasicAuthorizationAndStaysOutOfErrors) {
  TlsServer server;
  server.SetHandler([](const TlsServer::Request& r) { return Ok(r.target); });
  TrustEnv env(server.CertFile().c_str(), nullptr);
  auto client = MakeClient();
  auto url = SdkURL(server.HostPort(), "admin@vsphere.local", "p@ss/w:rd%");
  ASSERT_TRUE(url.ok());
  auto r = client->Post(Context::Background(), *url, "<Envelope/>", "text/xml; charset=\"utf-8\"", false);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Body, "/sdk");
  auto got = server.Received();
  ASSERT_EQ(got.size(), 1u);
  // base64("admin@vsphere.local:p@ss/w:rd%")
  EXPECT_EQ(got[0].headers["authorization"], "Basic YWRtaW5AdnNwaGVyZS5sb2NhbDpwQHNzL3c6cmQl");
  EXPECT_EQ(got[0].headers["content-type"], "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(got[0].body, "<Envelope/>");

  // A dead port and a refused certificate: the errors name the address, never the credentials.
  int dead_port = server.Port();
  server.Stop();
  auto dead = SdkURL("127.0.0.1:" + std::to_string(dead_port), "admin@vsphere.local", "p@ss/w:rd%");
  auto e1 = client->Post(Context::Background(), *dead, "x", "text/xml", false);
  ASSERT_FALSE(e1.ok());
  TlsServer other;
  other.SetHandler([](const TlsServer::Request&) { return Ok(""); });
  TrustEnv none(nullptr, nullptr);
  auto e2 = client->Post(Context::Background(), *SdkURL(other.HostPort(), "admin@vsphere.local", "p@ss/w:rd%"), "x",
                        "text/xml", false);
  ASSERT_FALSE(e2.ok());
  for (const Error& e : {e1.error(), e2.error()}) {
    SCOPED_TRACE(e.Text());
    EXPECT_THAT(e.Text(), HasSubstr("POST \"https://127.0.0.1:"));
    EXPECT_THAT(e.Text(), Not(HasSubstr("p@ss")));
    EXPECT_THAT(e.Text(), Not(HasSubstr("admin")));
  }
}

TEST_P(HttpsTest, ConnectionsAreReusedAndStatusTextKept) {
  TlsServer server;
  server.SetHandler([](const TlsServer::Request& r) {
    TlsServer::Reply rep;
    if (r.target == "/missing") {
      rep.raw = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    } else if (r.target == "/odd") {
      rep.raw = "HTTP/1.1 503 Busy Right Now\r\nContent-Length: 2\r\n\r\nno";
    } else {
      return Ok("fine");
    }
    return rep;
  });
  TrustEnv env(server.CertFile().c_str(), nullptr);
  auto client = MakeClient();
  for (int i = 0; i < 3; ++i) {
    auto r = client->Get(Context::Background(), MustParse(server.URL("/")), false);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  auto nf = client->Get(Context::Background(), MustParse(server.URL("/missing")), false);
  ASSERT_TRUE(nf.ok());
  EXPECT_EQ(nf->StatusCode, 404);
  EXPECT_EQ(nf->Status, "404 Not Found");
  auto odd = client->Get(Context::Background(), MustParse(server.URL("/odd")), false);
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->Status, "503 Busy Right Now");
  EXPECT_EQ(server.Connections(), 1);

  // Alternating between two servers, each keeps its one connection.
  TlsServer second;
  second.SetHandler([](const TlsServer::Request&) { return Ok("second"); });
  std::string bundle = server.CertFile() + ".pair";
  ASSERT_EQ(std::system(("cat " + server.CertFile() + " " + second.CertFile() + " > " + bundle).c_str()), 0);
  TrustEnv both(bundle.c_str(), nullptr);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto a = client->Get(Context::Background(), MustParse(server.URL("/")), false);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    auto b = client->Get(Context::Background(), MustParse(second.URL("/")), false);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    EXPECT_EQ(b->Body, "second");
  }
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(second.Connections(), 1);
  std::remove(bundle.c_str());
}

TEST_P(HttpsTest, BrokenPeersGiveErrorsAndCancellationEndsAStalledCall) {
  TlsServer server;
  server.SetHandler([](const TlsServer::Request& r) {
    TlsServer::Reply rep;
    if (r.target == "/cut") {
      rep.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a little";
      rep.close = true;
    } else if (r.target == "/garbage") {
      rep.raw = "\x16\x03 this is not http\r\n\r\n";
      rep.close = true;
    } else {  // /stall: headers promised, body never comes
      rep.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
      rep.hang = true;
    }
    return rep;
  });
  TrustEnv env(server.CertFile().c_str(), nullptr);
  auto client = MakeClient();
  auto cut = client->Get(Context::Background(), MustParse(server.URL("/cut")), false);
  ASSERT_FALSE(cut.ok());
  EXPECT_THAT(cut.error().Text(), HasSubstr("GET \"" + server.URL("/cut") + "\""));
  // An answer that is not HTTP is refused at once as what it is (not waited on until a limit).
  auto garbage = client->Get(Context::Background(), MustParse(server.URL("/garbage")), false);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().Text(), "GET \"" + server.URL("/garbage") + "\": malformed HTTP answer (bad version)");

  // A request limit ends a stalled call...
  HttpRequest req;
  req.URL = MustParse(server.URL("/stall"));
  req.Timeout = std::chrono::milliseconds(600);
  auto start = std::chrono::steady_clock::now();
  auto timed = client->Do(Context::Background(), req);
  ASSERT_FALSE(timed.ok());
  EXPECT_THAT(timed.error().Text(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // ... and so does cancelling its context, once the server has the request.
  auto [ctx, cancel] = WithCancel(Context::Background());
  const int requests = server.Requests();
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread stopper([&, cancel = cancel] {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         server.Requests() == requests && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto cancelled = client->Get(ctx, MustParse(server.URL("/stall")), false);
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(Is(cancelled.error(), ErrContextCanceled)) << cancelled.error().Text();
  EXPECT_GT(server.Requests(), requests);
  EXPECT_LT(ended - cancelled_at, std::chrono::seconds(5)) << "the call ends about a second after the cancel";
  // A context cancelled before the call fails at once.
  auto again = client->Get(ctx, MustParse(server.URL("/")), false);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrContextCanceled));

  // A port that takes connections but never speaks TLS: the handshake has its own limit.
  testutil::SilentPort silent;
  ASSERT_NE(silent.Port(), 0);
  HttpOptions o;
  o.TLSHandshakeTimeout = std::chrono::milliseconds(300);
  auto impatient = MakeClient(o);
  const std::string url = "https://" + silent.HostPort() + "/";
  start = std::chrono::steady_clock::now();
  auto mute = impatient->Get(Context::Background(), MustParse(url), false);
  ASSERT_FALSE(mute.ok());
  EXPECT_EQ(mute.error().Text(), "GET \"" + url + "\": TLS handshake timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A gzip stream of `megabytes` MiB of zeros, built without compressing them all: one fully
// flushed deflate segment of 1 MiB (it refers to nothing before it) repeated, an empty final
// block, and the trailer computed by combining checksums.
std::string GzipOfZeros(size_t megabytes) {
  const std::string mib(size_t{1} << 20, '\0');
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string segment(deflateBound(&z, mib.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(mib.data()));
  z.avail_in = static_cast<uInt>(mib.size());
  z.next_out = reinterpret_cast<Bytef*>(segment.data());
  z.avail_out = static_cast<uInt>(segment.size());
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  const size_t produced = segment.size() - std::min<size_t>(z.avail_out, segment.size());
  segment.erase(produced);
  deflateEnd(&z);

  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), static_cast<uInt>(mib.size()));
  const uLong one = crc;
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out.reserve(10 + segment.size() * megabytes + 10);
  for (size_t i = 0; i < megabytes; ++i) {
    out += segment;
    if (i > 0) crc = crc32_combine(crc, one, static_cast<z_off_t>(mib.size()));
  }
  out += std::string("\x03\x00", 2);  // final, empty fixed-code block
  const uint32_t size = static_cast<uint32_t>(megabytes << 20);  // modulo 2^32, as gzip keeps it
  for (uint32_t v : {static_cast<uint32_t>(crc), size}) {
    for (int b = 0; b < 4; ++b) out += static_cast<char>((v >> (8 * b)) & 0xff);
  }
  return out;
}

// A field of /proc/self/status in KiB: "VmHWM" (the peak resident set so far) or "VmRSS".
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}
long PeakRssKiB() { return StatusKiB("VmHWM"); }

// Answers "/bomb" with the gzip stream `bomb` and every other target with `other`.
void ServeGzip(TlsServer& server, const std::string& bomb, const std::string& other) {
  server.SetHandler([&bomb, &other](const TlsServer::Request& r) {
    const std::string& body = r.target == "/bomb" ? bomb : other;
    TlsServer::Reply rep;
    rep.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Encoding: gzip\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
    return rep;
  });
}

TEST_P(HttpsTest, AnAnswerThatInflatesPastItsBoundIsAbortedWithoutTakingTheMemory) {
  const std::string small = GzipOfZeros(3);      // 3 MiB once inflated
  const std::string bomb = GzipOfZeros(1024);    // 1 GiB once inflated, about a megabyte on the wire
  TlsServer server;
  ServeGzip(server, bomb, small);
  TrustEnv env(server.CertFile().c_str(), nullptr);
  auto client = MakeClient();

  // A SOAP-sized bound takes a few inflated megabytes as they are.
  HttpRequest req;
  req.URL = MustParse(server.URL("/small"));
  auto fits = client->Do(Context::Background(), req);
  ASSERT_TRUE(fits.ok()) << fits.error().Text();
  EXPECT_EQ(fits->Body.size(), size_t{3} << 20);

  // Small documents (version document, probes) are bounded by a megabyte...
  auto doc = client->Get(Context::Background(), MustParse(server.URL("/small")), false);
  ASSERT_FALSE(doc.ok());
  EXPECT_THAT(doc.error().Text(), HasSubstr("answer larger than 1 MiB after decompression"));

  // ... and a gigabyte behind a megabyte of gzip costs no more than the bound.
  const long before = PeakRssKiB();
  auto bombed = client->Get(Context::Background(), MustParse(server.URL("/bomb")), false);
  ASSERT_FALSE(bombed.ok());
  EXPECT_THAT(bombed.error().Text(), HasSubstr("answer larger than 1 MiB after decompression"));
  EXPECT_LT(PeakRssKiB() - before, 64 * 1024) << "peak resident set grew by more than 64 MiB";
  // The connection was dropped, not poisoned: the next request works.
  ASSERT_TRUE(client->Do(Context::Background(), req).ok());
}

int OpenDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.exists() ? 1 : 0;
  return n;
}

// Answers are charged to one budget while they are received and held: an answer that would take
// it past its limit fails, naming the server, and a held answer's bytes come back once it is let
// go of.
TEST(HttpsClientTest, AnswersInFlightShareOneBudget) {
  const std::string three = GzipOfZeros(3);
  const std::string bomb = GzipOfZeros(1024);
  TlsServer server;
  ServeGzip(server, bomb, three);
  TrustEnv env(server.CertFile().c_str(), nullptr);
  AnswerBudget budget(size_t{4} << 20);
  HttpOptions o;
  o.Budget = &budget;
  HttpsClient client(o);
  EXPECT_EQ(&client.Budget(), &budget);
  HttpRequest req;
  req.URL = MustParse(server.URL("/three"));

  auto held = client.Do(Context::Background(), req);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  EXPECT_EQ(budget.InUse(), size_t{3} << 20) << "a received answer stays charged while it is held";
  auto refused = client.Do(Context::Background(), req);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Text(), HasSubstr("answers in flight take the whole memory budget for answers (4 MiB)"));
  EXPECT_THAT(refused.error().Text(), HasSubstr(server.URL("/three"))) << "the error names the server";
  EXPECT_EQ(budget.InUse(), size_t{3} << 20) << "a refused answer gives back what it took";

  held = Error::New("let go");
  EXPECT_EQ(budget.InUse(), 0u);
  auto again = client.Do(Context::Background(), req);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  again->Held.reset();  // what a reader does once the body is parsed
  EXPECT_EQ(budget.InUse(), 0u);

  // A bomb stops at the budget, well before its own bound.
  req.URL = MustParse(server.URL("/bomb"));
  auto bombed = client.Do(Context::Background(), req);
  ASSERT_FALSE(bombed.ok());
  EXPECT_THAT(bombed.error().Text(), HasSubstr("answers in flight take the whole memory budget"));
  EXPECT_EQ(budget.InUse(), 0u);

  // What an abandoned answer took goes back to the system at once, not to the allocator's heaps.
  AnswerBudget large(size_t{256} << 20);
  HttpOptions lo;
  lo.Budget = &large;
  HttpsClient roomy(lo);
  req.MaxBody = size_t{96} << 20;
  const long resident = StatusKiB("VmRSS");
  auto cut = roomy.Do(Context::Background(), req);
  ASSERT_FALSE(cut.ok());
  EXPECT_THAT(cut.error().Text(), HasSubstr("answer larger than 96 MiB after decompression"));
  EXPECT_LT(StatusKiB("VmRSS") - resident, 16 * 1024) << "the 96 MiB received stayed resident";

  // The process's budget serves every client not given one.
  EXPECT_EQ(&HttpsClient().Budget(), &ProcessAnswerBudget());
  EXPECT_EQ(ProcessAnswerBudget().Limit(), kProcessAnswerBudget);
}

TEST_P(HttpsTest, AnIdleClientKeepsOnlyItsConnectionOpen) {
  TlsServer server;
  server.SetHandler([](const TlsServer::Request&) { return Ok("fine"); });
  TrustEnv env(server.CertFile().c_str(), nullptr);
  auto warm = MakeClient();  // the process-wide parts of TLS and libcurl are set up before counting
  ASSERT_TRUE(warm->Get(Context::Background(), MustParse(server.URL("/")), false).ok());

  const int before = OpenDescriptors();
  {
    auto client = MakeClient();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Get(Context::Background(), MustParse(server.URL("/")), false).ok());
    // Its connection and the server's end of it: every managed host costs one descriptor of
    // the plugin's own, not three.
    EXPECT_LE(OpenDescriptors() - before, 2);
  }
  EXPECT_LE(OpenDescriptors() - before, 1) << "a destroyed client closes its connections";
}

// A full pool first lets go of a second connection to one server, not of another server's only
// one: after requests that ran at once against one server, the next round still finds a
// connection to every server.
TEST(HttpsClientTest, AFullPoolKeepsAConnectionToEveryServer) {
  TlsServer a, b, c;
  // Each request to a is answered only once both have arrived, so the two overlap and need a
  // connection each.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  a.SetHandler([&](const TlsServer::Request&) {
    std::unique_lock<std::mutex> lk(mu);
    ++arrived;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return arrived >= 2; }))
        << "the second request never came while the first waited";
    return Ok("a");
  });
  b.SetHandler([](const TlsServer::Request&) { return Ok("b"); });
  c.SetHandler([](const TlsServer::Request&) { return Ok("c"); });
  HttpOptions o;
  o.MaxIdleConns = 3;
  HttpsClient client(o);
  auto get = [&](TlsServer& s) { return client.Get(Context::Background(), MustParse(s.URL("/")), true).ok(); };

  ASSERT_TRUE(get(b));
  std::atomic<int> failed{0};
  std::thread t1([&] { failed += !get(a); }), t2([&] { failed += !get(a); });
  t1.join();
  t2.join();
  ASSERT_EQ(failed.load(), 0);
  ASSERT_EQ(a.Connections(), 2);
  ASSERT_TRUE(get(c));  // the pool is full: one of the two connections to a goes

  ASSERT_TRUE(get(b));
  ASSERT_TRUE(get(a));
  ASSERT_TRUE(get(c));
  EXPECT_EQ(b.Connections(), 1) << "b's only connection was let go";
  EXPECT_EQ(a.Connections(), 2);
  EXPECT_EQ(c.Connections(), 1);
}

std::string Hex(size_t n) {
  char b[32];
  std::snprintf(b, sizeof(b), "%zx", n);
  return b;
}

// Answers as servers send them: in small TLS records (headers and chunk sizes cut anywhere),
// after an interim answer, chunked with extensions and trailers, compressed, or as HTTP/1.0
// with the body ending at the close. Each is read whole, and its connection is kept only when
// the answer allows it.
TEST_P(HttpsTest, AnswersArePiecedTogetherWhateverTheirFraming) {
  const std::string gz = GzipOfZeros(1);
  // A body that grows past the part kept in the body itself (64 KiB) into blocks; every byte in
  // its place.
  std::string pattern(150000, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + i % 23);
  std::string chunks;
  for (size_t at = 0; size_t n : {size_t{1000}, size_t{70000}, size_t{79000}}) {
    chunks += Hex(n) + "\r\n" + pattern.substr(at, n) + "\r\n";
    at += n;
  }
  struct Case {
    std::string name;
    std::string raw;
    size_t piece;
    bool close;
    int want_status;
    std::string want_body;
    bool kept;
  } cases[] = {
      {"chunked, in 3-byte records",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n", 3,
       false, 200, "hello world", true},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 0,
       false, 201, "ok", true},
      {"gzip, chunked, in 7-byte records",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + Hex(gz.size()) + "\r\n" + gz +
           "\r\n0\r\n\r\n",
       7, false, 200, std::string(size_t{1} << 20, '\0'), true},
      {"chunked, past 64 KiB, in 4 KiB records",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n", 4096, false, 200, pattern, true},
      {"HTTP/1.0, body until the close", "HTTP/1.0 200 OK\r\n\r\nold style", 4, true, 200, "old style", false},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye", 0, true, 200, "bye",
       false},
  };
  TlsServer server;
  server.SetHandler([&](const TlsServer::Request& r) {
    const Case& c = cases[std::stoul(r.target.substr(1))];
    TlsServer::Reply rep;
    rep.raw = c.raw;
    rep.piece = c.piece;
    rep.close = c.close;
    return rep;
  });
  TrustEnv env(server.CertFile().c_str(), nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto client = MakeClient();
    const int before = server.Connections();
    for (int round = 0; round < 2; ++round) {
      HttpRequest req;
      req.URL = MustParse(server.URL("/" + std::to_string(i)));
      auto r = client->Do(Context::Background(), req);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->StatusCode, c.want_status);
      EXPECT_TRUE(r->Body == c.want_body) << r->Body.size() << " bytes";
    }
    EXPECT_EQ(server.Connections() - before, c.kept ? 1 : 2);
  }
}

// Requests from several threads at once share one client: each gets its own answer, and the
// connections opened are no more than the requests that ran at once.
TEST_P(HttpsTest, ConcurrentRequestsShareOneClient) {
  TlsServer server;
  server.SetHandler([](const TlsServer::Request& r) { return Ok(r.body); });
  TrustEnv env(server.CertFile().c_str(), nullptr);
  auto client = MakeClient();
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = std::to_string(t) + "/" + std::to_string(i);
        auto r = client->Post(Context::Background(), MustParse(server.URL("/")), body, "text/plain", false);
        if (!r.ok() || r->Body != body) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.Requests(), kThreads * kEach);
  EXPECT_LE(server.Connections(), kThreads);
}

// Answers a server may send broken or hostile: each is an error naming what is wrong, and the
// client stays usable.
TEST_P(HttpsTest, MalformedAnswersAreErrors) {
  struct Case {
    std::string name;
    std::string raw;
    std::string want;
  } cases[] = {
      {"header past its bound", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n",
       "malformed HTTP answer (header limit exceeded)"},
      {"chunk size past 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nx",
       "malformed HTTP answer"},
      {"chunk size not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nx\r\n0\r\n\r\n",
       "malformed HTTP answer"},
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       "malformed HTTP answer"},
      {"gzip that is not", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n\r\nnot gzip!",
       "cannot decompress the answer"},
      {"gzip cut short",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\n" + GzipOfZeros(1).substr(0, 12),
       "cannot decompress the answer: compressed answer ends early"},
  };
  TlsServer server;
  server.SetHandler([&](const TlsServer::Request& r) {
    TlsServer::Reply rep;
    rep.raw = cases[std::stoul(r.target.substr(1))].raw;
    rep.close = true;
    return rep;
  });
  TrustEnv env(server.CertFile().c_str(), nullptr);
  auto client = MakeClient();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    HttpRequest req;
    req.URL = MustParse(server.URL("/" + std::to_string(i)));
    auto r = client->Do(Context::Background(), req);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr("GET \"" + server.URL("/" + std::to_string(i)) + "\": " + cases[i].want));
  }
  server.SetHandler([](const TlsServer::Request&) { return Ok("fine"); });
  auto ok = client->Get(Context::Background(), MustParse(server.URL("/")), false);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
}

// A kept connection that the server has closed meanwhile without saying so (as servers with an
// idle limit do) is replaced by a new one, whether the close is seen before the request (after
// an idle second) or only when no answer comes. A new connection closed without an answer is an
// error, not tried again.
TEST_P(HttpsTest, AKeptConnectionTheServerClosedIsReplacedOnce) {
  TlsServer server;
  server.SetHandler([](const TlsServer::Request& r) {
    TlsServer::Reply rep = Ok("fine");
    if (r.target == "/silent") rep.raw.clear();
    rep.close = true;  // while the answer does not say so
    return rep;
  });
  TrustEnv env(server.CertFile().c_str(), nullptr);
  auto client = MakeClient();
  for (auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(1200)}) {
    SCOPED_TRACE(pause.count());
    const int connections = server.Connections(), requests = server.Requests();
    for (int round = 0; round < 2; ++round) {
      auto r = client->Post(Context::Background(), MustParse(server.URL("/")), "x", "text/plain", false);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->Body, "fine");
      std::this_thread::sleep_for(pause);
    }
    EXPECT_EQ(server.Connections() - connections, 2);
    EXPECT_EQ(server.Requests() - requests, 2);
  }
  const int connections = server.Connections(), requests = server.Requests();
  auto silent = client->Post(Context::Background(), MustParse(server.URL("/silent")), "x", "text/plain", false);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().Text(),
            "POST \"" + server.URL("/silent") + "\": the server closed the connection without answering");
  EXPECT_EQ(server.Connections() - connections, 1);
  EXPECT_EQ(server.Requests() - requests, 1);
}

// A forward proxy for one test: answers CONNECT, then relays bytes both ways, one client
// connection at a time.
class ConnectProxy {
 public:
  ConnectProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "proxy: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Targets() const {
    std::lock_guard<std::mutex> lk(mu_);
    return targets_;
  }

 private:
  void Loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      Relay(c);
      ::close(c);
    }
  }
  void Relay(int c) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.rfind("CONNECT ", 0) != 0) return;
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    {
      std::lock_guard<std::mutex> lk(mu_);
      targets_.push_back(target);
    }
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(target.rfind(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(s);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (::send(c, ok.data(), ok.size(), MSG_NOSIGNAL) < 0) {
      ::close(s);
      return;
    }
    pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
    while (!stop_) {
      if (::poll(p, 2, 100) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof(buf), 0);
        open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (!open) break;
    }
    ::close(s);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

// With a proxy named by the environment, requests go through it (libcurl speaks to proxies);
// without one, straight to the server.
TEST_P(HttpsTest, AProxyNamedByTheEnvironmentCarriesTheRequests) {
  TlsServer server;
  server.SetHandler([](const TlsServer::Request&) { return Ok("fine"); });
  TrustEnv env(server.CertFile().c_str(), nullptr);
  ConnectProxy proxy;
  {
    EnvVar https_proxy("https_proxy", proxy.URL().c_str());
    EnvVar no_proxy("no_proxy", nullptr), no_proxy_upper("NO_PROXY", nullptr);
    auto client = MakeClient();
    for (int i = 0; i < 2; ++i) {
      auto r = client->Get(Context::Background(), MustParse(server.URL("/")), false);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->Body, "fine");
    }
  }
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{server.HostPort()});
  auto direct = MakeClient();
  ASSERT_TRUE(direct->Get(Context::Background(), MustParse(server.URL("/")), false).ok());
  EXPECT_EQ(proxy.Targets().size(), 1u);
  EXPECT_EQ(server.Requests(), 3);
}

// Which variables name a proxy: the three names, all lower or all upper case, with a value.
TEST(HttpsClientTest, OnlyTheProxyVariablesWithAValueNameAProxy) {
  const char* all[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  std::vector<std::unique_ptr<EnvVar>> cleared;
  for (const char* n : all) cleared.push_back(std::make_unique<EnvVar>(n, nullptr));
  EXPECT_FALSE(detail::ProxyInEnvironment());
  struct Case {
    const char* name;
    const char* value;
    bool proxy;
  } cases[] = {
      {"https_proxy", "http://p:3128", true}, {"HTTP_PROXY", "http://p:3128", true},
      {"all_proxy", "socks5://p", true},      {"ALL_PROXY", "x", true},
      {"https_proxy", "", false},             {"Https_Proxy", "http://p:3128", false},
      {"https_proxy_x", "1", false},          {"xhttps_proxy", "1", false},
      {"no_proxy", "*", false},               {"http_prox", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EnvVar v(c.name, c.value);
    EXPECT_EQ(detail::ProxyInEnvironment(), c.proxy);
  }
  EXPECT_FALSE(detail::ProxyInEnvironment()) << "read anew at every call";
}

TEST(HttpsClientTest, SoapClientReportsHtmlPagesAndCutAnswers) {
  TlsServer server;
  server.SetHandler([](const TlsServer::Request& r) {
    TlsServer::Reply rep;
    if (r.headers.count("cookie") == 0 && r.body.find("RetrieveServiceContent") != std::string::npos) {
      std::string page = "<html><head><title>503 Service Unavailable</title></head><body>down for maintenance</body></html>";
      rep.raw = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\n\r\n" + page;
      return rep;
    }
    rep.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 5000\r\n\r\n<?xml version=\"1.0\"?><soapenv:Envelope";
    rep.close = true;
    return rep;
  });
  TrustEnv env(server.CertFile().c_str(), nullptr);
  auto url = SdkURL(server.HostPort(), "root", "Secr3t!pw");
  auto c = Client::Connect(Context::Background(), *url);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "RetrieveServiceContent: unexpected answer from \"" + server.URL("/sdk") +
                                  "\": 503 Service Unavailable (text/html)");
  // With a cookie the server cuts its answer short.
  Options o;
  auto transport = std::make_shared<HttpsClient>();
  struct CookieTransport : RoundTripper {
    std::shared_ptr<HttpsClient> inner;
    Result<HttpResponse> Do(const Context& ctx, const HttpRequest& r) override {
      HttpRequest copy = r;
      copy.Headers.emplace_back("Cookie", "x=1");
      return inner->Do(ctx, copy);
    }
  };
  auto ct = std::make_shared<CookieTransport>();
  ct->inner = transport;
  o.Transport = ct;
  c = Client::Connect(Context::Background(), *url, o);
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Text(), HasSubstr("POST \"" + server.URL("/sdk") + "\""));
  EXPECT_THAT(c.error().Text(), Not(HasSubstr("Secr3t")));
}


// What the asynchronous client adds: the exchanges of many callers share a few connections per
// server (a round of probes of a hundred hosts behind one server costs no handshake once the
// connections are made), one waiting for a connection keeps its own deadline, and Stop ends the
// exchanges in flight, each callback called once.
class AsyncHttpsTest : public ::testing::Test {
 protected:
  // Starts `n` GETs of `url` at once and waits for every answer; returns how many succeeded.
  static int Round(AsyncHttpsClient& client, const std::string& url, int n) {
    auto answers = Chan<bool>::Make(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      client.Get(Context::Background(), MustParse(url), false, std::chrono::seconds(20),
                 [answers](Result<HttpResponse> r) { answers.TrySend(r.ok() && r->Body == "fine"); });
    }
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += answers.Recv().value_or(false);
    return ok;
  }
  reactor::Reactor core_{{.workers = 2}};
};

TEST_F(AsyncHttpsTest, ManyExchangesShareTheFewConnectionsOfTheirServer) {
  TlsServer server;
  server.SetHandler([](const TlsServer::Request&) { return Ok("fine"); });
  TrustEnv env(server.CertFile().c_str(), nullptr);
  AsyncHttpsClient client(core_, HttpOptions{}, 4);
  EXPECT_EQ(Round(client, server.URL("/sdk/vimService.wsdl"), 100), 100);
  EXPECT_LE(server.Connections(), 4);
  const auto first = client.Counters();
  EXPECT_EQ(first.exchanges, 100u);
  EXPECT_LE(first.handshakes, 4u);
  EXPECT_EQ(Round(client, server.URL("/sdk/vimService.wsdl"), 100), 100);
  EXPECT_EQ(client.Counters().handshakes, first.handshakes) << "the second round reuses the connections";
  EXPECT_EQ(server.Requests(), 200);
}

TEST_F(AsyncHttpsTest, AnExchangeWaitingForAConnectionKeepsItsDeadlineAndStopEndsTheRest) {
  TlsServer server;
  server.SetHandler([](const TlsServer::Request& r) {
    TlsServer::Reply rep;
    rep.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    rep.hang = r.target == "/stall";
    if (!rep.hang) rep = Ok("fine");
    return rep;
  });
  TrustEnv env(server.CertFile().c_str(), nullptr);
  AsyncHttpsClient client(core_, HttpOptions{}, 1);
  auto stalled = Chan<Result<HttpResponse>>::Make(2);
  client.Get(Context::Background(), MustParse(server.URL("/stall")), false, std::chrono::seconds(30),
             [stalled](Result<HttpResponse> r) { stalled.TrySend(std::move(r)); });
  ASSERT_TRUE(test::WaitFor([&] { return server.Requests() == 1; }, std::chrono::seconds(10)));

  // The server's one connection is taken: the next exchange waits for it, within its own limit.
  const auto t0 = std::chrono::steady_clock::now();
  auto waited = Chan<Result<HttpResponse>>::Make(1);
  client.Get(Context::Background(), MustParse(server.URL("/")), false, std::chrono::milliseconds(300),
             [waited](Result<HttpResponse> r) { waited.TrySend(std::move(r)); });
  auto w = waited.Recv();
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE(w->ok());
  EXPECT_EQ(w->error().Text(),
            "GET \"" + server.URL("/") + "\": request timed out (waiting for a free connection to the server)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

  // Stop ends the stalled exchange at once with a cancellation, and refuses later ones.
  client.Stop();
  auto st = stalled.Recv();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(st->ok());
  EXPECT_TRUE(Is(st->error(), ErrContextCanceled)) << st->error().Text();
  auto late = Chan<Result<HttpResponse>>::Make(1);
  client.Get(Context::Background(), MustParse(server.URL("/")), false, std::chrono::seconds(5),
             [late](Result<HttpResponse> r) { late.TrySend(std::move(r)); });
  auto l = late.Recv();
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(!l->ok() && Is(l->error(), ErrContextCanceled));
  EXPECT_EQ(stalled.Len(), 0u) << "each callback once";
}

TEST_F(AsyncHttpsTest, KeptConnectionsAreClosedAfterTheirIdleLimit) {
  TlsServer server;
  server.SetHandler([](const TlsServer::Request&) { return Ok("fine"); });
  TrustEnv env(server.CertFile().c_str(), nullptr);
  HttpOptions o;
  o.IdleConnTimeout = std::chrono::milliseconds(200);
  AsyncHttpsClient client(core_, o);
  const int before = OpenDescriptors();
  EXPECT_EQ(Round(client, server.URL("/"), 1), 1);
  EXPECT_GE(OpenDescriptors() - before, 1) << "the connection is kept";
  EXPECT_TRUE(test::WaitFor([&] { return OpenDescriptors() <= before; }, std::chrono::seconds(5)))
      << "and closed once idle for longer than its limit, with no other request to notice it";
}

}  // namespace
}  // namespace vmwp::vsphere
