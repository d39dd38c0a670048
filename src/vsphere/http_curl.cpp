// HttpsClient on libcurl with OpenSSL (the platform piece of the vSphere layer).
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "common/runtime/ascii.h"
#include "common/runtime/format.h"
#include "vsphere/http.h"
#include "vsphere/internal/http_direct.h"
#include "vsphere/internal/scrub.h"

namespace vmwp::vsphere {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long Millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  return ms > std::numeric_limits<long>::max() ? std::numeric_limits<long>::max() : static_cast<long>(ms);
}

long Seconds(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 1 ? 1 : static_cast<long>(s);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

struct Transfer {
  const Context* ctx = nullptr;
  std::chrono::steady_clock::time_point next_check{};
  bool cancelled = false;
  bool too_large = false;
  bool over_budget = false;
  bool out_of_memory = false;
  size_t max_body = kMaxAnswerBytes;
  AnswerBudget::Charge charge;
  size_t received = 0;
  HttpResponse* resp = nullptr;
  detail::BodySink sink;
};

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // `data` is already decompressed: the bound holds for what the answer occupies in memory.
  if (size * n > t->max_body - t->received) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  if (!t->charge.Add(size * n)) {
    t->over_budget = true;
    return 0;
  }
  t->received += size * n;
  if (!t->sink.Append(data, size * n)) {
    t->out_of_memory = true;
    return 0;
  }
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after 100 Continue or a proxy's CONNECT answer): start over.
    t->resp->Headers.clear();
    t->resp->Status.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t->resp->Status = std::string(Trim(rest.substr(sp2 + 1)));
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(Trim(line.substr(0, colon)));
    std::string value(Trim(line.substr(colon + 1)));
    if (EqualFold(name, "Content-Length")) {
      // Reserve the announced body (bounded, so a lying header cannot make us reserve
      // gigabytes up front).
      unsigned long long len = std::strtoull(value.c_str(), nullptr, 10);
      if (len > 0 && len <= t->max_body && t->resp->Body.empty()) t->resp->Body.reserve(static_cast<size_t>(len));
    }
    t->resp->Headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // The context check takes a process-wide lock; during a fast download curl calls back for
  // every chunk, so check at most every 20 ms (idle transfers are called about once a second).
  auto now = std::chrono::steady_clock::now();
  if (now < t->next_check) return 0;
  t->next_check = now + std::chrono::milliseconds(20);
  if (t->ctx->Cancelled()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// Gives each new TLS context the shared trust store (libcurl loads none of its own: see the
// CAINFO/CAPATH options below).
CURLcode OnSslContext(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = detail::SharedTrustStore();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes our reference
  return CURLE_OK;
}

}  // namespace

// The client's open connections. Requests no proxy applies to go over the client's own direct
// connections (internal/http_direct.h). Requests through a proxy go through libcurl, which keeps
// its connections in a share object that every transfer handle is attached to, so an idle
// connection costs one descriptor and nothing else. Both match a connection to a request by
// server and certificate policy.
//
// Transfer handles: a client with a bound on requests in flight keeps up to that many idle
// handles for the next requests (a fresh handle costs a pair of sockets, which libcurl makes to
// wake its own waits, set up and closed again on every request: with many short requests that
// was a large part of the client's time). A client without a bound makes a fresh handle per
// request, so an idle client holds no descriptor besides its connections.
struct HttpsClient::Pool {
  std::unique_ptr<detail::DirectTransport> direct;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  size_t maxIdleHandles = 0;
  std::mutex handlesMu;
  std::vector<CURL*> idleHandles;  // guarded by handlesMu

  CURL* TakeHandle() {
    {
      std::lock_guard<std::mutex> lk(handlesMu);
      if (!idleHandles.empty()) {
        CURL* h = idleHandles.back();
        idleHandles.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void GiveHandle(CURL* h) {
    curl_easy_reset(h);  // options back to their defaults; the share stays attached
    {
      std::lock_guard<std::mutex> lk(handlesMu);
      if (idleHandles.size() < maxIdleHandles) {
        idleHandles.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);  // its connection stays in the share
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Pool*>(user)->locks[data].unlock(); }

  Pool() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Pool() {
    for (CURL* h : idleHandles) curl_easy_cleanup(h);  // before the share they are attached to
    if (share != nullptr) curl_share_cleanup(share);  // closes the idle connections
  }
};

HttpsClient::HttpsClient(HttpOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  pool_->direct = std::make_unique<detail::DirectTransport>(options_);
  if (options_.MaxRequestsPerServer > 0) {
    inFlight_ = std::make_unique<KeyedLimiter>(options_.MaxRequestsPerServer);
    pool_->maxIdleHandles = static_cast<size_t>(options_.MaxRequestsPerServer);
  }
  GlobalInit();
}

HttpsClient::~HttpsClient() = default;

Result<HttpResponse> HttpsClient::Do(const Context& ctx, const HttpRequest& req) {
  const std::string url = req.URL.Redacted();
  auto fail = [&](std::string_view reason) {
    return Error::New(Sprintf("%s %q: %s", req.Method, url, reason));
  };
  if (ctx.Cancelled()) return Wrap(ErrContextCanceled, Sprintf("%s %q", req.Method, url));

  Duration total = req.Timeout.count() > 0 ? req.Timeout : options_.Timeout;
  KeyedLimiter::Slot slot;
  if (!WaitForSlot(ctx, req, total, slot)) {
    if (ctx.Cancelled()) return Wrap(ErrContextCanceled, Sprintf("%s %q", req.Method, url));
    return fail(kSlotTimedOut);
  }
  if (!options_.ProxyFromEnvironment || !detail::ProxyInEnvironment()) return pool_->direct->Do(ctx, req, total, url);

  CURL* h = pool_->TakeHandle();
  if (h == nullptr) return fail("cannot create a transfer handle");
  struct Release {
    Pool& pool;
    CURL* h;
    ~Release() { pool.GiveHandle(h); }
  } release{*pool_, h};
  if (pool_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);

  HttpResponse resp;
  Transfer t;
  t.ctx = &ctx;
  t.resp = &resp;
  t.sink.body = &resp.Body;
  t.max_body = req.MaxBody;
  t.charge = Budget().Open();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.UserAgent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.ConnectTimeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(total));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(options_.ExpectContinueTimeout));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, Seconds(options_.TcpKeepAlive));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, Seconds(options_.TcpKeepAlive));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, Seconds(options_.IdleConnTimeout));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(std::max<size_t>(options_.MaxIdleConns, 1)));
  if (!options_.ProxyFromEnvironment) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (req.Insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);  // the shared store replaces libcurl's bundle
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  }
  if (req.URL.HasUserInfo) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, req.URL.User.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.URL.Password.c_str());
  }
  for (const auto& [k, v] : req.Headers) {
    std::string line = k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (req.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    if (!req.Body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    }
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h);
  t.sink.Finish();
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (headers) curl_slist_free_all(headers);

  if (rc != CURLE_OK) {
    if (t.cancelled || (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Cancelled())) {
      return Wrap(ErrContextCanceled, Sprintf("%s %q", req.Method, url));
    }
    if (t.too_large) {
      return fail(Sprintf("answer larger than %s after decompression", detail::HumanSize(req.MaxBody)));
    }
    if (t.over_budget) return fail(AnswerBudget::ExhaustedReason(Budget()));
    if (t.out_of_memory) return fail("no memory for the answer");
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (req.URL.HasUserInfo) detail::Scrubber(req.URL.User, req.URL.Password).Apply(reason);
    if (rc == CURLE_OPERATION_TIMEDOUT) reason = "request timed out (" + reason + ")";
    return fail(reason);
  }

  resp.StatusCode = static_cast<int>(code);
  std::string reason = resp.Status.empty() ? std::string(StatusText(resp.StatusCode)) : resp.Status;
  resp.Status = std::to_string(resp.StatusCode);
  if (!reason.empty()) resp.Status += " " + reason;
  resp.Held = std::make_shared<AnswerBudget::Charge>(std::move(t.charge));
  return resp;
}

}  // namespace vmwp::vsphere
