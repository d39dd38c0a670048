// The session of a Client: the transport path of every SOAP call, the session cookie, the
// version spoken on the wire, connecting, login and logout.
#include "common/runtime/ascii.h"
#include "common/runtime/format.h"
#include "vsphere/internal/session.h"
#include "vsphere/internal/soap_decode.h"
#include "vsphere/internal/soap_encode.h"

namespace vmwp::vsphere {

namespace {

// The version of the first call: old enough for every server the plugin supports; later
// calls use the version the server reports.
constexpr std::string_view kInitialVersion = "5.0";

constexpr std::string_view kSessionCookie = "vmware_soap_session";

// The calls that open a session answer at once on a healthy server: they get this limit, or the
// call limit of the options when that is shorter, rather than the limit of a large retrieval.
constexpr Duration kSessionCallTimeout = std::chrono::seconds(30);

// Methods whose answer is a reference, a session or nothing: their answers are bounded by
// kMaxSmallAnswerBytes (a server that sends more is broken or hostile). The others carry data
// and may be as large as kMaxAnswerBytes.
bool SmallAnswer(std::string_view method) {
  static constexpr std::string_view kSmall[] = {
      "RetrieveServiceContent", "Login", "Logout", "CreateContainerView", "CreateListView", "DestroyView",
      "CreatePropertyCollector", "DestroyPropertyCollector", "CreateFilter", "DestroyPropertyFilter",
      "CancelWaitForUpdates", "CancelRetrievePropertiesEx", "CreateCollectorForEvents", "SetCollectorPageSize",
      "RewindCollector", "ResetCollector", "DestroyCollector", "PowerOnVM_Task", "PowerOffVM_Task", "SuspendVM_Task",
      "ShutdownGuest", "RebootGuest"};
  for (std::string_view m : kSmall) {
    if (m == method) return true;
  }
  return false;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  return s;
}

}  // namespace

// --- Client::Impl --------------------------------------------------------------------------

std::string Client::Impl::Version() {
  MutexLock lk(mu_);
  return version_;
}

void Client::Impl::SetVersion(std::string version) {
  MutexLock lk(mu_);
  version_ = std::move(version);
}

void Client::Impl::KeepCookies(const HttpResponse& resp) {
  for (const std::string& sc : resp.HeaderValues("Set-Cookie")) {
    std::string_view pair(sc);
    pair = pair.substr(0, pair.find(';'));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(pair.substr(0, eq));
    MutexLock lk(mu_);
    cookies_[name] = std::string(pair);
  }
}

std::string Client::Impl::CookieHeader() {
  MutexLock lk(mu_);
  std::string h;
  for (const auto& [name, pair] : cookies_) {
    if (!h.empty()) h += "; ";
    h += pair;
  }
  return h;
}

void Client::Impl::ForgetSession() {
  MutexLock lk(mu_);
  cookies_.erase(std::string(kSessionCookie));
}

HttpRequest Client::Impl::BuildCall(std::string_view method, const ManagedObjectReference& self, std::string_view args,
                                    Duration timeout) {
  HttpRequest req;
  req.Method = "POST";
  req.URL = endpoint;
  req.Insecure = insecure;
  req.Timeout = timeout.count() > 0 ? timeout : call_timeout;
  if (timeout.count() <= 0 && (method == "Login" || method == "RetrieveServiceContent")) {
    req.Timeout = std::min<Duration>(req.Timeout, kSessionCallTimeout);
  }
  // A wait for updates is answered only when something changed or the wait is over, and a
  // logout must get through when stalled calls hold the server's slots (a stop): neither waits
  // for a slot.
  req.TakesNoSlot = method == "WaitForUpdatesEx" || method == "WaitForUpdates" || method == "CancelWaitForUpdates" ||
                    method == "Logout";
  req.MaxBody = SmallAnswer(method) ? kMaxSmallAnswerBytes : kMaxAnswerBytes;
  req.Body = detail::EncodeCall(method, self, args);
  req.Headers.emplace_back("Content-Type", "text/xml; charset=\"utf-8\"");
  std::string version = Version();
  req.Headers.emplace_back("SOAPAction", version.empty() ? std::string("\"urn:vim25\"") : "\"urn:vim25/" + version + "\"");
  std::string cookie = CookieHeader();
  if (!cookie.empty()) req.Headers.emplace_back("Cookie", cookie);
  return req;
}

Result<InvokeResult> Client::Impl::ReadAnswer(std::string_view method, Result<HttpResponse> resp, bool* fault,
                                              const std::vector<std::string>* read, AnswerBudget::Charge* keep) {
  // Every failure text may quote the server or the transport: none leaves without the scrubber.
  auto failed = [&](const Error& err) { return scrub.Clean(err); };
  if (!resp) {
    Error err = failed(resp.error());
    Debug("vsphere: %s on %v failed: %v", method, endpoint, err);
    return err;
  }
  KeepCookies(*resp);
  std::string content_type = resp->Header("Content-Type");
  std::string_view body = TrimLeft(resp->Body);
  if (body.empty()) {
    return failed(Error::New(Sprintf("%s: empty answer from %q: %s", method, endpoint.Redacted(), resp->Status)));
  }
  if (body.front() != '<' || ContainsFold(content_type, "html")) {
    return failed(Error::New(Sprintf("%s: unexpected answer from %q: %s (%s)", method, endpoint.Redacted(),
                                     resp->Status,
                                     content_type.empty() ? std::string("no content type") : content_type)));
  }
  detail::ParsedAnswer p = detail::ParseAnswer(std::move(resp->Body), read);
  if (resp->Held) {
    // The body is parsed and gone: its bytes go back to the budget, or stay with the caller's.
    if (keep != nullptr) keep->Absorb(std::move(*resp->Held));
    resp->Held.reset();
  }
  if (p.malformed) {
    return failed(Error::New(Sprintf("%s: invalid SOAP answer from %q (%s): %v", method, endpoint.Redacted(),
                                     resp->Status, p.malformed)));
  }
  if (p.fault) {
    Error err = failed(p.fault);
    Debug("vsphere: %s on %v: %v", method, endpoint, err);
    if (fault) *fault = true;
    return err;
  }
  if (resp->StatusCode >= 300) {
    return failed(Error::New(Sprintf("%s: unexpected answer from %q: %s", method, endpoint.Redacted(), resp->Status)));
  }
  return std::move(p.result);
}

Result<InvokeResult> Client::Impl::Call(const Context& ctx, std::string_view method, const ManagedObjectReference& self,
                                        std::string_view args, Duration timeout, bool* fault,
                                        const std::vector<std::string>* read, AnswerBudget::Charge* keep) {
  HttpRequest req = BuildCall(method, self, args, timeout);
  auto resp = rt->Do(ctx, req);
  if (method == "Login") std::fill(req.Body.begin(), req.Body.end(), '\0');
  return ReadAnswer(method, std::move(resp), fault, read, keep);
}

void Client::Impl::CallAsync(const Context& ctx, std::string_view method, const ManagedObjectReference& self,
                             std::string_view args, Duration timeout,
                             std::function<void(Result<InvokeResult>)> done) {
  if (async == nullptr) {
    done(Error::New(Sprintf("%s on %q: no asynchronous transport", method, endpoint.Redacted())));
    return;
  }
  async->Do(ctx, BuildCall(method, self, args, timeout),
            [this, method = std::string(method), done = std::move(done)](Result<HttpResponse> resp) {
              done(ReadAnswer(method, std::move(resp), nullptr, nullptr, nullptr));
            });
}

Error Client::Impl::CallVoid(const Context& ctx, std::string_view method, const ManagedObjectReference& self,
                             std::string_view args) {
  auto r = Call(ctx, method, self, args);
  return r ? Error() : r.error();
}

// --- Client --------------------------------------------------------------------------------

Client::Client(Url url, Options options)
    : url_(std::move(url)),
      options_(std::move(options)),
      // A content read moments ago is shared at once; otherwise Init reads the server's.
      content_(options_.Content ? options_.Content : std::make_shared<const ServiceContent>()),
      impl_(std::make_unique<Impl>(url_.User, url_.Password)) {
  impl_->endpoint = url_;
  impl_->endpoint.User.clear();
  impl_->endpoint.Password.clear();
  impl_->endpoint.HasUserInfo = false;
  impl_->insecure = options_.Insecure;
  impl_->call_timeout = options_.CallTimeout;
  impl_->log = options_.Log;
  impl_->async = options_.Async;
  impl_->SetVersion(std::string(kInitialVersion));
  if (options_.Transport) {
    impl_->rt = options_.Transport;
  } else {
    HttpOptions ho;
    ho.ConnectTimeout = options_.ConnectTimeout;
    ho.Timeout = options_.CallTimeout;
    ho.MaxIdleConns = 8;
    impl_->rt = std::make_shared<HttpsClient>(ho);
  }
}

Client::~Client() {
  if (!logged_in_.load()) return;
  // Best effort: a session left open would count against the server's session limit until it
  // expires.
  Error err = Logout(Context::Background());
  if (err && options_.Log) options_.Log->Debug("", "vsphere: logout from %v failed: %v", impl_->endpoint, err);
}

Result<std::unique_ptr<Client>> Client::Connect(const Context& ctx, std::string_view sdk_url, Options options) {
  auto u = ParseURL(sdk_url);
  if (!u) return u.error();
  return Connect(ctx, *u, std::move(options));
}

Result<std::unique_ptr<Client>> Client::Connect(const Context& ctx, const Url& sdk_url, Options options) {
  if (sdk_url.Host.empty()) return Error::New("invalid SDK URL: no host");
  std::unique_ptr<Client> c(new Client(sdk_url, std::move(options)));
  if (Error err = c->Init(ctx)) return err;
  return c;
}

Error Client::Init(const Context& ctx) {
  if (!options_.Content) {
    ManagedObjectReference si{"ServiceInstance", "ServiceInstance"};
    bool fault = false;
    auto r = impl_->Call(ctx, "RetrieveServiceContent", si, {}, Duration{0}, &fault);
    if (!r && fault) {
      // A server that no longer speaks the old version faults: ask again without a version.
      impl_->SetVersion("");
      r = impl_->Call(ctx, "RetrieveServiceContent", si, {});
    }
    if (!r) return r.error();
    if (r->Returns.empty()) return Error::New("RetrieveServiceContent: answer without service content");
    content_ = std::make_shared<const ServiceContent>(detail::DecodeServiceContent(r->First()));
  }
  if (!content_->About.ApiVersion.empty()) impl_->SetVersion(content_->About.ApiVersion);
  if (url_.HasUserInfo) return Login(ctx);
  return Error();
}

std::string Client::APIVersion() const { return impl_->Version(); }

Error Client::Login(const Context& ctx) {
  if (!url_.HasUserInfo) return Error::New("no credentials to log in with");
  impl_->ForgetSession();
  std::string args;
  detail::Elem(args, "userName", url_.User);
  detail::Elem(args, "password", url_.Password);
  // Once sent, a login is not cut short by the caller's context: the server may have opened the
  // session already, and only the answer's cookie lets it be logged out again. It is bounded by
  // its own limit instead; a caller stopped meanwhile logs the session out when it lets the
  // client go.
  if (ctx.Cancelled()) return Wrap(ErrContextCanceled, "Login");
  auto r = impl_->Call(Context::Background(), "Login", content_->SessionManager, args);
  std::fill(args.begin(), args.end(), '\0');
  if (!r) return r.error();
  logged_in_.store(true);
  impl_->Debug("vsphere: logged in to %v", impl_->endpoint);
  return Error();
}

Error Client::Logout(const Context& ctx) {
  if (!logged_in_.exchange(false)) return Error();
  auto r = impl_->Call(ctx, "Logout", content_->SessionManager, {}, options_.LogoutTimeout);
  impl_->ForgetSession();
  if (!r) return r.error();
  impl_->Debug("vsphere: logged out from %v", impl_->endpoint);
  return Error();
}

Result<InvokeResult> Client::Invoke(const Context& ctx, std::string_view method, const ManagedObjectReference& self,
                                    std::string_view args_xml, Duration timeout) {
  return impl_->Call(ctx, method, self, args_xml, timeout);
}

bool IsNotAuthenticated(const Error& err) { return err.Fault() == "NotAuthenticated"; }

bool IsInvalidLogin(const Error& err) { return err.Fault() == "InvalidLogin"; }

}  // namespace vmwp::vsphere
