/*
 * Turns typed vSphere operations into SOAP requests and the answers back into values. An operation
 * encodes its arguments as an XML fragment and hands it to Impl::Call, which wraps it in an
 * envelope, adds the API version and the cookies, sends it through the transport and parses the
 * answer. Init has to succeed first: it fills content_, whose manager references later calls
 * address, and logs in when the URL carries credentials. The cookies and the version are shared by
 * concurrent calls under a mutex that is not held during an exchange. Paging, event tailing and
 * task waiting are loops over the single calls.
 */
#include "vsphere/client.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "common/logger/logger.h"
#include "common/runtime/format.h"
#include "vsphere/internal/arena.h"
#include "vsphere/internal/xml_reader.h"

namespace vmwp::vsphere {

namespace {

// Opens the envelope and the body; the xsi prefix declared here is the one EncodeFilterSpec uses
// for xsi:type, so the fragments cannot be parsed outside this envelope. kEnvelopeEnd closes both
// elements in reverse order.
constexpr std::string_view kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>";
constexpr std::string_view kEnvelopeEnd = "</soapenv:Body></soapenv:Envelope>";

// The version of the first call: old enough for every server the plugin supports; later
// calls use the version the server reports.
constexpr std::string_view kInitialVersion = "5.0";

// The cookie that carries the login. ForgetSession drops it by this name and leaves other cookies
// in place.
constexpr std::string_view kSessionCookie = "vmware_soap_session";

// --- Request encoding ----------------------------------------------------------------------

void Esc(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

// Appends <name>text</name>. Only the text is escaped; the name is written as it is, twice, and so
// must be a valid element name. With the name "path" and the text "a&b" it appends
// <path>a&amp;b</path>.
void Elem(std::string& o, std::string_view name, std::string_view text) {
  o += '<';
  o += name;
  o += '>';
  Esc(o, text);
  o += "</";
  o += name;
  o += '>';
}

void BoolElem(std::string& o, std::string_view name, bool b) { Elem(o, name, b ? "true" : "false"); }
void IntElem(std::string& o, std::string_view name, long long v) { Elem(o, name, std::to_string(v)); }
// The time is converted to UTC before it is formatted, so the server reads the same instant
// whatever zone the caller's value has.
void TimeElem(std::string& o, std::string_view name, const Time& t) { Elem(o, name, t.UTC().RFC3339Nano()); }

// A reference is sent as its value in the element text and its type in an attribute: type
// "VirtualMachine" and value "vm-12" under the name "obj" give <obj
// type="VirtualMachine">vm-12</obj>.
void RefElem(std::string& o, std::string_view name, const ManagedObjectReference& r) {
  o += '<';
  o += name;
  o += " type=\"";
  Esc(o, r.Type);
  o += "\">";
  Esc(o, r.Value);
  o += "</";
  o += name;
  o += '>';
}

// The schema describes these types as sequences, so the order of the elements matters: property
// sets come before object sets, and `type`, `all`, `pathSet` keep this order inside a property
// set. The outer name is a parameter because RetrievePropertiesEx expects "specSet" and
// CreateFilter expects "spec".
void EncodeFilterSpec(std::string& o, std::string_view name, const PropertyFilterSpec& s) {
  o += '<';
  o += name;
  o += '>';
  for (const auto& ps : s.PropSet) {
    o += "<propSet>";
    Elem(o, "type", ps.Type);
    BoolElem(o, "all", ps.All);
    for (const auto& p : ps.PathSet) Elem(o, "pathSet", p);
    o += "</propSet>";
  }
  for (const auto& os : s.ObjectSet) {
    o += "<objectSet>";
    RefElem(o, "obj", os.Obj);
    BoolElem(o, "skip", os.Skip);
    for (const auto& ts : os.SelectSet) {
      // The schema declares selectSet with the base type of TraversalSpec, so the concrete type
      // has to be named here; without it the server could not accept the type, path and skip
      // fields that follow.
      o += "<selectSet xsi:type=\"TraversalSpec\">";
      Elem(o, "name", ts.Name);
      Elem(o, "type", ts.Type);
      Elem(o, "path", ts.Path);
      BoolElem(o, "skip", ts.Skip);
      // An inner selectSet carries only a name and refers to a traversal defined elsewhere in the
      // same spec. That is how a traversal continues into another one, or into itself, without
      // being written out again.
      for (const auto& n : ts.SelectSet) {
        o += "<selectSet>";
        Elem(o, "name", n);
        o += "</selectSet>";
      }
      o += "</selectSet>";
    }
    o += "</objectSet>";
  }
  if (s.ReportMissingObjectsInResults) BoolElem(o, "reportMissingObjectsInResults", true);
  o += "</";
  o += name;
  o += '>';
}

// Optional parts that are unset are left out altogether rather than sent empty. As in the other
// encoders the elements follow the schema's sequence, so a new field has to be inserted at its
// schema position, not just appended at the end.
void EncodeEventFilter(std::string& o, const EventFilterSpec& f) {
  o += "<filter>";
  if (f.Entity) {
    o += "<entity>";
    RefElem(o, "entity", *f.Entity);
    // Recursion is sent whenever an entity is given; an empty setting becomes "all", which covers
    // the entity itself and everything below it.
    Elem(o, "recursion", f.Recursion.empty() ? "all" : f.Recursion);
    o += "</entity>";
  }
  if (f.BeginTime || f.EndTime) {
    o += "<time>";
    if (f.BeginTime) TimeElem(o, "beginTime", *f.BeginTime);
    if (f.EndTime) TimeElem(o, "endTime", *f.EndTime);
    o += "</time>";
  }
  if (f.DisableFullMessage) BoolElem(o, "disableFullMessage", true);
  for (const auto& c : f.Category) Elem(o, "category", c);
  for (const auto& t : f.EventTypeId) Elem(o, "eventTypeId", t);
  if (f.MaxCount) IntElem(o, "maxCount", *f.MaxCount);
  o += "</filter>";
}

// One querySpec element per query; QueryPerf writes several in a row into one request. The
// interval and the format come after the metric ids because the schema's sequence puts them there.
void EncodePerfQuery(std::string& o, const PerfQuerySpec& q) {
  o += "<querySpec>";
  RefElem(o, "entity", q.Entity);
  if (q.StartTime) TimeElem(o, "startTime", *q.StartTime);
  if (q.EndTime) TimeElem(o, "endTime", *q.EndTime);
  if (q.MaxSample) IntElem(o, "maxSample", *q.MaxSample);
  for (const auto& m : q.MetricId) {
    o += "<metricId>";
    IntElem(o, "counterId", m.CounterId);
    Elem(o, "instance", m.Instance);
    o += "</metricId>";
  }
  if (q.IntervalId) IntElem(o, "intervalId", *q.IntervalId);
  if (!q.Format.empty()) Elem(o, "format", q.Format);
  o += "</querySpec>";
}

// --- Response decoding ---------------------------------------------------------------------

struct Parsed {
  // Meaningful only when `fault` and `malformed` are both empty. It can still hold no values,
  // since a method without a result answers with an empty response element.
  InvokeResult result;
  Error fault;        // a SOAP fault
  Error malformed;    // not XML, or not a SOAP envelope
};

// "<faultcode>: <faultstring>"; without a faultstring the detail's fault type stands in.
std::string FaultText(const Value& fault) {
  std::string code(detail::LocalName(fault.String("faultcode")));
  std::string text = fault.String("faultstring");
  if (text.empty()) {
    // Takes the first child of the detail element and prefers its declared type to its element
    // name. With the code "ServerFaultCode", no faultstring and a detail child of type
    // InvalidLogin, the text becomes "ServerFaultCode: InvalidLogin".
    Value d = fault.Field("detail")[0];
    if (d.Present()) text = std::string(d.Type().empty() ? d.Name() : d.Type());
  }
  if (code.empty()) code = "ServerFaultCode";
  return text.empty() ? code : code + ": " + text;
}

// Takes the text by value because the arena becomes its owner: the parsed tree is built over that
// buffer. Each failure leaves early with one error set, so at most one of `fault` and `malformed`
// is filled.
Parsed ParseSoap(std::string body) {
  Parsed p;
  auto a = std::make_shared<detail::Arena>();
  a->buf = std::move(body);
  if (Error err = detail::ReadXml(*a)) {
    p.malformed = err;
    return p;
  }
  // The values handed out are made from this shared pointer, not from the local variable's
  // lifetime, so they stay usable after the function returns. It is const because the tree is
  // finished once ReadXml has succeeded and is only read from here on.
  std::shared_ptr<const detail::Arena> ca = a;
  Value root(ca, 0);
  if (root.Name() != "Envelope") {
    p.malformed = Error::New("not a SOAP envelope");
    return p;
  }
  Value body_el = root.Field("Body");
  if (!body_el.Present()) {
    p.malformed = Error::New("SOAP envelope without body");
    return p;
  }
  // The first child of the body is either the method's response element or a Fault. An empty body
  // counts as success without values; callers that need a value check for it themselves.
  Value first = body_el[0];
  if (!first.Present()) return p;
  if (first.Name() == "Fault") {
    p.fault = Error::New(FaultText(first));
    return p;
  }
  size_t n = first.Size();
  p.result.Returns.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Value c = first[i];
    // A result that is a list arrives as several returnval elements side by side, and each becomes
    // one entry in document order. Children with other names are skipped.
    if (c.Name() == "returnval") p.result.Returns.push_back(c);
  }
  return p;
}

// Returns a view into the argument, so it is valid only as long as the text it was made from.
std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  return s;
}

bool ContainsFold(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    // The cast to unsigned char is needed: std::tolower has undefined behaviour for negative
    // values, which a plain char can hold for bytes above 127.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

ServiceContent DecodeServiceContent(const Value& v) {
  ServiceContent c;
  // The undecoded value is kept next to the typed fields, so callers can still read parts of the
  // service content that have no field of their own here.
  c.Raw = v;
  Value about = v.Field("about");
  AboutInfo& a = c.About;
  a.Name = about.String("name");
  a.FullName = about.String("fullName");
  a.Vendor = about.String("vendor");
  a.Version = about.String("version");
  a.Build = about.String("build");
  a.LocaleVersion = about.String("localeVersion");
  a.LocaleBuild = about.String("localeBuild");
  a.OsType = about.String("osType");
  a.ProductLineId = about.String("productLineId");
  a.ApiType = about.String("apiType");
  a.ApiVersion = about.String("apiVersion");
  a.InstanceUuid = about.String("instanceUuid");
  a.LicenseProductName = about.String("licenseProductName");
  a.LicenseProductVersion = about.String("licenseProductVersion");
  c.RootFolder = v.Ref("rootFolder");
  c.PropertyCollector = v.Ref("propertyCollector");
  c.ViewManager = v.Ref("viewManager");
  c.Setting = v.Ref("setting");
  c.UserDirectory = v.Ref("userDirectory");
  c.SessionManager = v.Ref("sessionManager");
  c.AuthorizationManager = v.Ref("authorizationManager");
  c.PerfManager = v.Ref("perfManager");
  c.EventManager = v.Ref("eventManager");
  c.TaskManager = v.Ref("taskManager");
  c.AccountManager = v.Ref("accountManager");
  c.DiagnosticManager = v.Ref("diagnosticManager");
  c.LicenseManager = v.Ref("licenseManager");
  c.SearchIndex = v.Ref("searchIndex");
  c.FileManager = v.Ref("fileManager");
  c.VirtualDiskManager = v.Ref("virtualDiskManager");
  c.CustomFieldsManager = v.Ref("customFieldsManager");
  c.OvfManager = v.Ref("ovfManager");
  return c;
}

std::vector<MissingProperty> DecodeMissing(const Value& parent) {
  std::vector<MissingProperty> out;
  for (const Value& m : parent.All("missingSet")) {
    MissingProperty mp;
    mp.Path = m.String("path");
    // The kind of fault is carried by the declared type of the nested fault element, not by its
    // text, hence Type() here and String() for the message below.
    mp.FaultType = std::string(m.Get("fault.fault").Type());
    mp.Message = m.String("fault.localizedMessage");
    out.push_back(std::move(mp));
  }
  return out;
}

// Follows the nesting of the answer: filters, then the objects of each filter, then the changes of
// each object, all in the order the server sent them. TailEvents takes the version from here and
// passes it to its next wait.
UpdateSet DecodeUpdateSet(const Value& v) {
  UpdateSet u;
  u.Version = v.String("version");
  u.Truncated = v.Bool("truncated");
  for (const Value& fs : v.All("filterSet")) {
    PropertyFilterUpdate f;
    f.Filter = fs.Ref("filter");
    for (const Value& os : fs.All("objectSet")) {
      ObjectUpdate o;
      o.Kind = os.String("kind");
      o.Obj = os.Ref("obj");
      for (const Value& ch : os.All("changeSet")) {
        o.ChangeSet.push_back(PropertyChange{ch.String("name"), ch.String("op"), ch.Field("val")});
      }
      o.MissingSet = DecodeMissing(os);
      f.ObjectSet.push_back(std::move(o));
    }
    u.FilterSet.push_back(std::move(f));
  }
  return u;
}

// Splits on commas and stores 0 for an item that does not start with a number, so that later
// samples keep their position: "10,,x,7" gives 10, 0, 0, 7. A trailing comma adds nothing, because
// the loop ends once the rest is empty: "5," gives only 5.
std::vector<int64_t> SplitCSVInts(std::string_view s) {
  std::vector<int64_t> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    int64_t v = 0;
    auto r = std::from_chars(item.data(), item.data() + item.size(), v);
    out.push_back(r.ec == std::errc() ? v : 0);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

PerfEntityMetric DecodeEntityMetric(const Value& v) {
  PerfEntityMetric m;
  m.Entity = v.Ref("entity");
  for (const Value& si : v.All("sampleInfo")) {
    m.SampleInfo.push_back(PerfSampleInfo{si.Timestamp("timestamp"), static_cast<int32_t>(si.Int("interval"))});
  }
  for (const Value& s : v.All("value")) {
    PerfMetricSeries series;
    series.Id.CounterId = static_cast<int32_t>(s.Int("id.counterId"));
    series.Id.Instance = s.String("id.instance");
    // The CSV format delivers all samples of a series in one comma-separated string, the normal
    // format in one `value` element per sample. The declared type of the series tells them apart,
    // and both end up as the same list of integers.
    if (s.Type() == "PerfMetricSeriesCSV") {
      series.Values = SplitCSVInts(s.String("value"));
    } else {
      for (const Value& x : s.All("value")) {
        series.Values.push_back(x.Int());
      }
    }
    m.Series.push_back(std::move(series));
  }
  return m;
}

TaskInfo DecodeTaskInfo(const ManagedObjectReference& task, const Value& info) {
  TaskInfo t;
  t.Task = task;
  t.State = info.String("state");
  t.FaultType = std::string(info.Get("error.fault").Type());
  t.ErrorMessage = info.String("error.localizedMessage");
  // Falls back to the fault type, so a failed task without a localized message still names its
  // cause. WaitForTask adds a general text for the case that both are empty.
  if (t.ErrorMessage.empty()) t.ErrorMessage = t.FaultType;
  t.Result = info.Field("result");
  return t;
}

}  // namespace

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Esc(out, text);
  return out;
}

// The same parsing as in Impl::Call without the HTTP checks. A broken envelope and a SOAP fault
// both become the error of the result, so a caller cannot tell them apart by anything but the
// text.
Result<InvokeResult> ParseSoapResponse(std::string body) {
  Parsed p = ParseSoap(std::move(body));
  if (p.malformed) return p.malformed;
  if (p.fault) return p.fault;
  return std::move(p.result);
}

// --- Client --------------------------------------------------------------------------------

struct Client::Impl {
  // Every request of the client goes through this transport: the caller's own when the options
  // carry one, else an HttpsClient made by the constructor.
  std::shared_ptr<RoundTripper> rt;
  Url endpoint;  // the SDK URL without user-info
  bool insecure = false;
  // Applies to each call that passes a zero timeout, which most operations in this class do.
  Duration call_timeout{};
  // May be null; Debug then does nothing.
  logger::Log* log = nullptr;

  std::mutex mu;
  std::map<std::string, std::string> cookies;  // name -> "name=value"; guarded by mu
  std::string version{kInitialVersion};        // guarded by mu

  // Returns a copy, because Init can replace the string while another thread is preparing a
  // request.
  std::string Version() {
    std::lock_guard<std::mutex> lk(mu);
    return version;
  }

  // Keeps only the name=value part up to the first semicolon: "a=1; Path=/; Secure" is stored
  // under "a" as "a=1". A later cookie of the same name replaces the earlier one, and a header
  // without an equals sign is skipped. Attributes such as expiry have no effect here.
  void KeepCookies(const HttpResponse& resp) {
    for (const std::string& sc : resp.HeaderValues("Set-Cookie")) {
      std::string_view pair(sc);
      pair = pair.substr(0, pair.find(';'));
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(pair.substr(0, eq));
      std::lock_guard<std::mutex> lk(mu);
      cookies[name] = std::string(pair);
    }
  }

  // Joins the stored pairs with "; " in the order of their names, giving for example "a=1; b=2".
  // The result is empty when no cookie is stored, and Call then sends no Cookie header.
  std::string CookieHeader() {
    std::lock_guard<std::mutex> lk(mu);
    std::string h;
    for (const auto& [name, pair] : cookies) {
      if (!h.empty()) h += "; ";
      h += pair;
    }
    return h;
  }

  void ForgetSession() {
    std::lock_guard<std::mutex> lk(mu);
    cookies.erase(std::string(kSessionCookie));
  }

  // `fault`, when given, tells whether a failure was a SOAP fault of the server.
  Result<InvokeResult> Call(const Context& ctx, std::string_view method, const ManagedObjectReference& self,
                            std::string_view args, Duration timeout, bool* fault = nullptr) {
    // The version and the cookies are copied under the lock and the exchange runs without it, so a
    // long wait for updates does not hold up other calls on the same client. `args` goes into the
    // body unchanged and must already be well-formed, escaped XML.
    HttpRequest req;
    req.Method = "POST";
    req.URL = endpoint;
    req.Insecure = insecure;
    req.Timeout = timeout.count() > 0 ? timeout : call_timeout;
    // Reserves room for the whole body at once. The method name counts twice, for its opening and
    // closing tag, and the 128 bytes are an allowance for the markup and the `_this` reference; a
    // longer body still works and merely allocates again.
    req.Body.reserve(kEnvelopeStart.size() + kEnvelopeEnd.size() + args.size() + 2 * method.size() + 128);
    req.Body += kEnvelopeStart;
    req.Body += '<';
    req.Body += method;
    req.Body += " xmlns=\"urn:vim25\">";
    RefElem(req.Body, "_this", self);
    req.Body += args;
    req.Body += "</";
    req.Body += method;
    req.Body += '>';
    req.Body += kEnvelopeEnd;
    req.Headers.emplace_back("Content-Type", "text/xml; charset=\"utf-8\"");
    std::string version = Version();
    // The quotes are part of the header value. Version 5.0 gives "urn:vim25/5.0", and an empty
    // version, which Init sets for its second attempt, gives "urn:vim25" with no slash.
    req.Headers.emplace_back("SOAPAction", version.empty() ? std::string("\"urn:vim25\"") : "\"urn:vim25/" + version + "\"");
    std::string cookie = CookieHeader();
    if (!cookie.empty()) req.Headers.emplace_back("Cookie", cookie);

    auto resp = rt->Do(ctx, req);
    if (!resp) {
      Debug("vsphere: %s on %v failed: %v", method, endpoint, resp.error());
      return resp.error();
    }
    // Done before the answer is judged, so cookies are stored even when it turns out to be a fault
    // or an unexpected status.
    KeepCookies(*resp);
    std::string content_type = resp->Header("Content-Type");
    // This view points into resp->Body and must not be used once the body has been moved into
    // ParseSoap below.
    std::string_view body = TrimLeft(resp->Body);
    if (body.empty()) {
      return Error::New(Sprintf("%s: empty answer from %q: %s", method, endpoint.Redacted(), resp->Status));
    }
    // Catches answers that do not come from the SDK, such as a login or error page of a proxy.
    // HTML also begins with '<', so the content type is checked as well; the message then names
    // the status and the type instead of an XML error.
    if (body.front() != '<' || ContainsFold(content_type, "html")) {
      return Error::New(Sprintf("%s: unexpected answer from %q: %s (%s)", method, endpoint.Redacted(), resp->Status,
                                content_type.empty() ? std::string("no content type") : content_type));
    }
    // Parsed before the status code is looked at, because SOAP over HTTP delivers faults with
    // status 500. Checking the status first would replace the server's own reason with a bare
    // "500".
    Parsed p = ParseSoap(std::move(resp->Body));
    if (p.malformed) {
      return Error::New(Sprintf("%s: invalid SOAP answer from %q (%s): %v", method, endpoint.Redacted(),
                                resp->Status, p.malformed));
    }
    if (p.fault) {
      Debug("vsphere: %s on %v: %v", method, endpoint, p.fault);
      // Set only for a fault reported by the server. Transport errors and malformed answers leave
      // the flag untouched, which lets Init retry in the one case where a different version can
      // help.
      if (fault) *fault = true;
      return p.fault;
    }
    if (resp->StatusCode >= 300) {
      return Error::New(Sprintf("%s: unexpected answer from %q: %s", method, endpoint.Redacted(), resp->Status));
    }
    return std::move(p.result);
  }

  template <typename... A>
  void Debug(std::string_view fmt, const A&... a) {
    if (log) log->Debug("", fmt, a...);
  }
};

// url_ keeps the user name and password for Login, while the endpoint used for requests and log
// lines has them removed. A transport given in the options replaces the built-in one, and the
// connect timeout then has no effect here because only the built-in one receives it.
Client::Client(Url url, Options options) : url_(std::move(url)), options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->endpoint = url_;
  impl_->endpoint.User.clear();
  impl_->endpoint.Password.clear();
  impl_->endpoint.HasUserInfo = false;
  impl_->insecure = options_.Insecure;
  impl_->call_timeout = options_.CallTimeout;
  impl_->log = options_.Log;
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

// Logs out only when a login succeeded and no Logout came before. It uses the background context
// since no caller's context is at hand, so destruction can block until the logout timeout passes.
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
  // When Init fails the half-made client is destroyed on return. Its destructor then sends nothing
  // unless the login had succeeded, so a failed connect costs no extra request.
  if (Error err = c->Init(ctx)) return err;
  return c;
}

// Fetches the service content from the ServiceInstance, the one object whose reference is known in
// advance. The first attempt names version 5.0; only a fault leads to a second one without a
// version, while an unreachable server fails at once.
Error Client::Init(const Context& ctx) {
  ManagedObjectReference si{"ServiceInstance", "ServiceInstance"};
  bool fault = false;
  auto r = impl_->Call(ctx, "RetrieveServiceContent", si, {}, Duration{0}, &fault);
  if (!r && fault) {
    // A server that no longer speaks the old version faults: ask again without a version.
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      impl_->version.clear();
    }
    r = impl_->Call(ctx, "RetrieveServiceContent", si, {}, Duration{0});
  }
  if (!r) return r.error();
  if (r->Returns.empty()) return Error::New("RetrieveServiceContent: answer without service content");
  content_ = DecodeServiceContent(r->First());
  // From here on every call names the version the server reported. If it reported none, the
  // version that just worked stays in force: the initial one, or none after the retry.
  if (!content_.About.ApiVersion.empty()) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->version = content_.About.ApiVersion;
  }
  if (url_.HasUserInfo) return Login(ctx);
  return Error();
}

std::string Client::APIVersion() const { return impl_->Version(); }

Error Client::Login(const Context& ctx) {
  if (!url_.HasUserInfo) return Error::New("no credentials to log in with");
  // A stale session cookie must not go out with the login request; the server's answer then sets
  // the new one through KeepCookies.
  impl_->ForgetSession();
  std::string args;
  Elem(args, "userName", url_.User);
  Elem(args, "password", url_.Password);
  auto r = impl_->Call(ctx, "Login", content_.SessionManager, args, Duration{0});
  // The arguments hold the password in clear. This comes before the result is checked, so a failed
  // login passes through it too.
  std::fill(args.begin(), args.end(), '\0');
  if (!r) return r.error();
  logged_in_.store(true);
  impl_->Debug("vsphere: logged in to %v", impl_->endpoint);
  return Error();
}

Error Client::Logout(const Context& ctx) {
  // The exchange lets one of several concurrent callers send the request; the others return
  // success at once. The flag and the cookie are dropped even if the call fails, so the destructor
  // does not try a second time.
  if (!logged_in_.exchange(false)) return Error();
  auto r = impl_->Call(ctx, "Logout", content_.SessionManager, {}, options_.LogoutTimeout);
  impl_->ForgetSession();
  if (!r) return r.error();
  impl_->Debug("vsphere: logged out from %v", impl_->endpoint);
  return Error();
}

// Entry point for methods without a wrapper of their own. `args_xml` is inserted as it is, so
// callers escape their texts with XmlEscape first. A zero timeout means the client's ordinary call
// limit.
Result<InvokeResult> Client::Invoke(const Context& ctx, std::string_view method, const ManagedObjectReference& self,
                                    std::string_view args_xml, Duration timeout) {
  return impl_->Call(ctx, method, self, args_xml, timeout);
}

// --- Views ---------------------------------------------------------------------------------

namespace {

// Shared ending of the calls that create something: passes an error through and turns an answer
// without a reference into an error named after the method, so callers never receive a reference
// that was not in the answer.
Result<ManagedObjectReference> RefResult(Result<InvokeResult> r, std::string_view method) {
  if (!r) return r.error();
  Value v = r->First();
  if (!v.IsRef()) return Error::New(Sprintf("%s: answer without a managed object reference", method));
  return v.AsRef();
}

}  // namespace

Result<ManagedObjectReference> Client::CreateContainerView(const Context& ctx, const ManagedObjectReference& container,
                                                           const std::vector<std::string>& types, bool recursive) {
  std::string args;
  RefElem(args, "container", container);
  for (const auto& t : types) Elem(args, "type", t);
  BoolElem(args, "recursive", recursive);
  return RefResult(impl_->Call(ctx, "CreateContainerView", content_.ViewManager, args, Duration{0}), "CreateContainerView");
}

Result<ManagedObjectReference> Client::CreateListView(const Context& ctx, const std::vector<ManagedObjectReference>& objs) {
  std::string args;
  for (const auto& o : objs) RefElem(args, "obj", o);
  return RefResult(impl_->Call(ctx, "CreateListView", content_.ViewManager, args, Duration{0}), "CreateListView");
}

Error Client::DestroyView(const Context& ctx, const ManagedObjectReference& view) {
  auto r = impl_->Call(ctx, "DestroyView", view, {}, Duration{0});
  return r ? Error() : r.error();
}

// --- Property retrieval --------------------------------------------------------------------

namespace {

// Appends the objects of a RetrieveResult and returns its paging token (empty when done).
std::string TakeRetrieveResult(const InvokeResult& r, std::vector<ObjectContent>& out) {
  Value rv = r.First();
  // A retrieval that matches nothing answers without a returnval. The empty token then ends the
  // caller's paging loop with no objects added.
  if (!rv.Present()) return {};
  std::string token;
  size_t n = rv.Size();
  for (size_t i = 0; i < n; ++i) {
    Value c = rv[i];
    if (c.Name() == "objects") {
      out.push_back(detail::ToObjectContent(c));
    } else if (c.Name() == "token") {
      token = std::string(c.Text());
    }
  }
  return token;
}

}  // namespace

// Collects all pages before it returns. Every page but the last carries a token that is good for
// the next request; if any page fails, the objects gathered so far are dropped and only the error
// is returned.
Result<std::vector<ObjectContent>> Client::RetrieveProperties(const Context& ctx, const PropertyFilterSpec& spec,
                                                              RetrieveOptions options) {
  std::string args;
  EncodeFilterSpec(args, "specSet", spec);
  args += "<options>";
  // With MaxObjects at 0 the options element is sent empty and the server chooses the page size.
  if (options.MaxObjects > 0) IntElem(args, "maxObjects", options.MaxObjects);
  args += "</options>";
  auto r = impl_->Call(ctx, "RetrievePropertiesEx", content_.PropertyCollector, args, Duration{0});
  if (!r) return r.error();
  std::vector<ObjectContent> out;
  std::string token = TakeRetrieveResult(*r, out);
  while (!token.empty()) {
    std::string next;
    Elem(next, "token", token);
    auto page = impl_->Call(ctx, "ContinueRetrievePropertiesEx", content_.PropertyCollector, next, Duration{0});
    if (!page) {
      // Release the server's paging state; the result is abandoned.
      (void)impl_->Call(Context::Background(), "CancelRetrievePropertiesEx", content_.PropertyCollector, next,
                        std::chrono::seconds(10));
      return page.error();
    }
    // Replaces the token with the one from the page just read; an empty one means that this was
    // the last page.
    token = TakeRetrieveResult(*page, out);
  }
  return out;
}

Result<std::vector<ObjectContent>> Client::RetrieveView(const Context& ctx, const ManagedObjectReference& view,
                                                        std::string_view type, const std::vector<std::string>& paths,
                                                        RetrieveOptions options) {
  PropertyFilterSpec spec;
  // An empty path list asks for all properties of the type. The same convention holds in Retrieve.
  spec.PropSet.push_back(PropertySpec{std::string(type), paths.empty(), paths});
  ObjectSpec os;
  os.Obj = view;
  // The view is only the starting point and is itself left out of the result. The traversal
  // follows its `view` property to the members and does not skip them, and the property set then
  // picks those of the wanted type.
  os.Skip = true;
  os.SelectSet.push_back(TraversalSpec{"traverseView", view.Type, "view", false, {}});
  spec.ObjectSet.push_back(std::move(os));
  return RetrieveProperties(ctx, spec, options);
}

// Adds one property set per distinct type and one object entry per reference. Two VMs and a host
// give two property sets and three object entries, all fetched in one request.
Result<std::vector<ObjectContent>> Client::Retrieve(const Context& ctx, const std::vector<ManagedObjectReference>& objs,
                                                    const std::vector<std::string>& paths) {
  PropertyFilterSpec spec;
  for (const auto& o : objs) {
    bool known = std::any_of(spec.PropSet.begin(), spec.PropSet.end(), [&](const PropertySpec& p) { return p.Type == o.Type; });
    if (!known) spec.PropSet.push_back(PropertySpec{o.Type, paths.empty(), paths});
    spec.ObjectSet.push_back(ObjectSpec{o, false, {}});
  }
  // An empty list returns here without asking the server, as there would be nothing to select.
  if (objs.empty()) return std::vector<ObjectContent>();
  return RetrieveProperties(ctx, spec);
}

Result<ObjectContent> Client::RetrieveOne(const Context& ctx, const ManagedObjectReference& obj,
                                          const std::vector<std::string>& paths) {
  auto r = Retrieve(ctx, {obj}, paths);
  if (!r) return r.error();
  // Success depends on finding the requested reference in the answer, so an empty answer becomes a
  // "not found" error instead of an empty object.
  for (auto& oc : *r) {
    if (oc.Obj() == obj) return std::move(oc);
  }
  return Error::New(Sprintf("object %v not found", obj));
}

// --- Property filters and updates ----------------------------------------------------------

Result<ManagedObjectReference> Client::CreatePropertyCollector(const Context& ctx) {
  return RefResult(impl_->Call(ctx, "CreatePropertyCollector", content_.PropertyCollector, {}, Duration{0}),
                   "CreatePropertyCollector");
}

Error Client::DestroyPropertyCollector(const Context& ctx, const ManagedObjectReference& collector) {
  auto r = impl_->Call(ctx, "DestroyPropertyCollector", collector, {}, Duration{0});
  return r ? Error() : r.error();
}

Result<ManagedObjectReference> Client::CreateFilter(const Context& ctx, const ManagedObjectReference& collector,
                                                    const PropertyFilterSpec& spec, bool partial_updates) {
  std::string args;
  EncodeFilterSpec(args, "spec", spec);
  BoolElem(args, "partialUpdates", partial_updates);
  // A zero reference stands for the session's default collector. WaitForUpdatesEx and
  // CancelWaitForUpdates apply the same rule, so a filter and the wait on it must be given the
  // same collector.
  const ManagedObjectReference& pc = collector.IsZero() ? content_.PropertyCollector : collector;
  return RefResult(impl_->Call(ctx, "CreateFilter", pc, args, Duration{0}), "CreateFilter");
}

Error Client::DestroyPropertyFilter(const Context& ctx, const ManagedObjectReference& filter) {
  auto r = impl_->Call(ctx, "DestroyPropertyFilter", filter, {}, Duration{0});
  return r ? Error() : r.error();
}

// Has three outcomes: an error, an empty optional when the wait ended without changes, and a set
// of updates. An empty version asks for the full current state; passing the version of the last
// set asks only for what changed after it. With a wait of 30 seconds and a call limit of 60 the
// request may take 90.
Result<std::optional<UpdateSet>> Client::WaitForUpdatesEx(const Context& ctx, const ManagedObjectReference& collector,
                                                          const std::string& version, const WaitOptions& options) {
  std::string args;
  if (!version.empty()) Elem(args, "version", version);
  if (options.MaxWaitSeconds || options.MaxObjectUpdates) {
    args += "<options>";
    if (options.MaxWaitSeconds) IntElem(args, "maxWaitSeconds", *options.MaxWaitSeconds);
    if (options.MaxObjectUpdates) IntElem(args, "maxObjectUpdates", *options.MaxObjectUpdates);
    args += "</options>";
  }
  // The call legitimately stays silent for the whole wait: its limit is the wait plus the
  // ordinary call limit. An unbounded wait is cut after a day; callers end it earlier through
  // their context.
  Duration timeout = options.MaxWaitSeconds ? std::chrono::seconds(*options.MaxWaitSeconds) + options_.CallTimeout
                                            : std::chrono::hours(24);
  const ManagedObjectReference& pc = collector.IsZero() ? content_.PropertyCollector : collector;
  auto r = impl_->Call(ctx, "WaitForUpdatesEx", pc, args, timeout);
  if (!r) return r.error();
  Value v = r->First();
  if (!v.Present()) return std::optional<UpdateSet>();
  return std::optional<UpdateSet>(DecodeUpdateSet(v));
}

Error Client::CancelWaitForUpdates(const Context& ctx, const ManagedObjectReference& collector) {
  const ManagedObjectReference& pc = collector.IsZero() ? content_.PropertyCollector : collector;
  auto r = impl_->Call(ctx, "CancelWaitForUpdates", pc, {}, Duration{0});
  return r ? Error() : r.error();
}

// --- Performance manager -------------------------------------------------------------------

Result<std::vector<PerfCounterInfo>> Client::PerfCounters(const Context& ctx) {
  // The counter catalogue is a property of the performance manager, so it is read like any other
  // object instead of through a method of its own.
  auto oc = RetrieveOne(ctx, content_.PerfManager, {"perfCounter"});
  if (!oc) return oc.error();
  std::vector<PerfCounterInfo> out;
  for (const Value& c : oc->All("perfCounter")) {
    PerfCounterInfo pc;
    pc.Key = static_cast<int32_t>(c.Int("key"));
    pc.Group = c.String("groupInfo.key");
    pc.Name = c.String("nameInfo.key");
    pc.Rollup = c.String("rollupType");
    pc.Unit = c.String("unitInfo.key");
    pc.StatsType = c.String("statsType");
    pc.Level = static_cast<int32_t>(c.Int("level"));
    out.push_back(std::move(pc));
  }
  return out;
}

Result<std::vector<PerfEntityMetric>> Client::QueryPerf(const Context& ctx, const std::vector<PerfQuerySpec>& specs) {
  std::string args;
  for (const auto& q : specs) EncodePerfQuery(args, q);
  auto r = impl_->Call(ctx, "QueryPerf", content_.PerfManager, args, Duration{0});
  if (!r) return r.error();
  std::vector<PerfEntityMetric> out;
  out.reserve(r->Returns.size());
  for (const Value& v : r->Returns) out.push_back(DecodeEntityMetric(v));
  return out;
}

// --- Events --------------------------------------------------------------------------------

Result<ManagedObjectReference> Client::CreateCollectorForEvents(const Context& ctx, const EventFilterSpec& filter) {
  std::string args;
  EncodeEventFilter(args, filter);
  return RefResult(impl_->Call(ctx, "CreateCollectorForEvents", content_.EventManager, args, Duration{0}),
                   "CreateCollectorForEvents");
}

Error Client::SetCollectorPageSize(const Context& ctx, const ManagedObjectReference& collector, int32_t size) {
  std::string args;
  IntElem(args, "maxCount", size);
  auto r = impl_->Call(ctx, "SetCollectorPageSize", collector, args, Duration{0});
  return r ? Error() : r.error();
}

Error Client::RewindCollector(const Context& ctx, const ManagedObjectReference& collector) {
  auto r = impl_->Call(ctx, "RewindCollector", collector, {}, Duration{0});
  return r ? Error() : r.error();
}

Error Client::ResetCollector(const Context& ctx, const ManagedObjectReference& collector) {
  auto r = impl_->Call(ctx, "ResetCollector", collector, {}, Duration{0});
  return r ? Error() : r.error();
}

Result<std::vector<Value>> Client::ReadNextEvents(const Context& ctx, const ManagedObjectReference& collector,
                                                  int32_t max_count) {
  std::string args;
  IntElem(args, "maxCount", max_count);
  auto r = impl_->Call(ctx, "ReadNextEvents", collector, args, Duration{0});
  if (!r) return r.error();
  return std::move(r->Returns);
}

Result<std::vector<Value>> Client::ReadPreviousEvents(const Context& ctx, const ManagedObjectReference& collector,
                                                      int32_t max_count) {
  std::string args;
  IntElem(args, "maxCount", max_count);
  auto r = impl_->Call(ctx, "ReadPreviousEvents", collector, args, Duration{0});
  if (!r) return r.error();
  return std::move(r->Returns);
}

Result<std::vector<Value>> Client::LatestPage(const Context& ctx, const ManagedObjectReference& collector) {
  auto oc = RetrieveOne(ctx, collector, {"latestPage"});
  if (!oc) return oc.error();
  return oc->All("latestPage");
}

Error Client::DestroyCollector(const Context& ctx, const ManagedObjectReference& collector) {
  auto r = impl_->Call(ctx, "DestroyCollector", collector, {}, Duration{0});
  return r ? Error() : r.error();
}

// Reads everything that matches into one list. The collector lives on the server, so reading is
// kept in a lambda: whichever way it ends, control comes back here and the collector is destroyed
// before the outcome is returned.
Result<std::vector<Value>> Client::CollectEvents(const Context& ctx, const EventFilterSpec& filter, int32_t page_size) {
  auto collector = CreateCollectorForEvents(ctx, filter);
  if (!collector) return collector.error();
  auto read = [&]() -> Result<std::vector<Value>> {
    // Moves the collector to its oldest event, so that reading forward covers the whole selection.
    if (Error err = RewindCollector(ctx, *collector)) return err;
    std::vector<Value> all;
    for (;;) {
      auto page = ReadNextEvents(ctx, *collector, page_size > 0 ? page_size : 100);
      if (!page) return page.error();
      // An empty page is the only sign of the end; a page shorter than requested does not stop the
      // loop.
      if (page->empty()) break;
      all.insert(all.end(), std::make_move_iterator(page->begin()), std::make_move_iterator(page->end()));
    }
    return all;
  };
  auto events = read();
  // Collectors outlive the session: destroy it even when the context is already cancelled.
  Error derr = DestroyCollector(ctx.Cancelled() ? Context::Background() : ctx, *collector);
  if (!events) return events.error();
  // The events are already complete here, so a failed cleanup is only logged and does not turn the
  // result into an error.
  if (derr) impl_->Debug("vsphere: DestroyCollector on %v failed: %v", impl_->endpoint, derr);
  return events;
}

// Runs on the calling thread until the context is cancelled, which counts as a normal end and
// returns no error, or until a call or the handler fails. The first call of the handler receives
// the page as it stands at the start, later ones only newer events.
Error Client::TailEvents(const Context& ctx, const EventFilterSpec& filter, int32_t page_size,
                         const std::function<Error(const std::vector<Value>& events)>& handler) {
  auto collector = CreateCollectorForEvents(ctx, filter);
  if (!collector) return collector.error();
  // Stays zero until the property collector has been created; cleanup uses that to tell whether
  // there is one to destroy.
  ManagedObjectReference pc;
  auto cleanup = [&] {
    // Cleanup usually runs because the caller's context was cancelled, and requests under that
    // context would fail. The background context lets them reach the server.
    Context bg = Context::Background();
    if (!pc.IsZero()) (void)DestroyPropertyCollector(bg, pc);  // takes its filter along
    (void)DestroyCollector(bg, *collector);
  };
  auto run = [&]() -> Error {
    if (page_size > 0) {
      if (Error err = SetCollectorPageSize(ctx, *collector, page_size)) return err;
    }
    // A property collector of its own keeps this wait apart from filters and versions that other
    // callers have on the default one, and destroying it removes the filter as well.
    auto created = CreatePropertyCollector(ctx);
    if (!created) return created.error();
    pc = *created;
    PropertyFilterSpec spec;
    spec.PropSet.push_back(PropertySpec{collector->Type, false, {"latestPage"}});
    spec.ObjectSet.push_back(ObjectSpec{*collector, false, {}});
    // Partial updates are off, so a change delivers the whole latestPage property and not just
    // edits to it. The key comparison below relies on seeing the full page.
    auto f = CreateFilter(ctx, pc, spec, false);
    if (!f) return f.error();
    std::string version;
    bool first = true;
    int64_t last_key = -1;
    while (!ctx.Cancelled()) {
      WaitOptions wo;
      // Bounds each wait so that the loop regularly comes back to check the context. A wait that
      // passes quietly keeps the version and simply asks again.
      wo.MaxWaitSeconds = 30;
      auto up = WaitForUpdatesEx(ctx, pc, version, wo);
      if (!up) return ctx.Cancelled() ? Error() : up.error();
      if (!*up) continue;  // nothing new within the wait
      version = (*up)->Version;
      for (const auto& fu : (*up)->FilterSet) {
        for (const auto& ou : fu.ObjectSet) {
          for (const auto& ch : ou.ChangeSet) {
            if (ch.Name != "latestPage") continue;
            std::vector<Value> page = ch.Val.All("");
            // Event keys grow with time: the new events are those above the last key seen,
            // handed newest first whatever order the page has.
            std::vector<Value> fresh;
            for (const Value& e : page) {
              // With last_key at 105 and a page holding 107, 105 and 106, the events 107 and 106
              // are fresh and are handed over in that order. The first page passes whole, whatever
              // its keys are.
              if (first || e.Int("key") > last_key) fresh.push_back(e);
            }
            std::stable_sort(fresh.begin(), fresh.end(),
                             [](const Value& a, const Value& b) { return a.Int("key") > b.Int("key"); });
            // Goes over the whole page and only ever raises the value. It happens before the
            // handler runs, so an event is not offered twice.
            for (const Value& e : page) last_key = std::max(last_key, e.Int("key"));
            first = false;
            if (fresh.empty()) continue;
            if (Error err = handler(fresh)) return err;
          }
        }
      }
    }
    return Error();
  };
  Error err = run();
  cleanup();
  return err;
}

// --- Licences ------------------------------------------------------------------------------

Result<std::vector<Value>> Client::Licenses(const Context& ctx) {
  auto oc = RetrieveOne(ctx, content_.LicenseManager, {"licenses"});
  if (!oc) return oc.error();
  return oc->All("licenses");
}

Result<ManagedObjectReference> Client::LicenseAssignmentManager(const Context& ctx) {
  auto oc = RetrieveOne(ctx, content_.LicenseManager, {"licenseAssignmentManager"});
  if (!oc) return oc.error();
  return oc->Ref("licenseAssignmentManager");
}

Result<std::vector<Value>> Client::QueryAssignedLicenses(const Context& ctx, const ManagedObjectReference& manager,
                                                         std::string_view entity_id) {
  // Catches a zero reference before it is sent as an empty `_this`, so the caller gets a clear
  // reason instead of a server fault.
  if (manager.IsZero()) return Error::New("QueryAssignedLicenses: the server has no license assignment manager");
  std::string args;
  if (!entity_id.empty()) Elem(args, "entityId", entity_id);
  auto r = impl_->Call(ctx, "QueryAssignedLicenses", manager, args, Duration{0});
  if (!r) return r.error();
  return std::move(r->Returns);
}

// --- Virtual machines and tasks ------------------------------------------------------------

Result<ManagedObjectReference> Client::PowerOnVMTask(const Context& ctx, const ManagedObjectReference& vm) {
  return RefResult(impl_->Call(ctx, "PowerOnVM_Task", vm, {}, Duration{0}), "PowerOnVM_Task");
}

Result<ManagedObjectReference> Client::PowerOffVMTask(const Context& ctx, const ManagedObjectReference& vm) {
  return RefResult(impl_->Call(ctx, "PowerOffVM_Task", vm, {}, Duration{0}), "PowerOffVM_Task");
}

Result<ManagedObjectReference> Client::SuspendVMTask(const Context& ctx, const ManagedObjectReference& vm) {
  return RefResult(impl_->Call(ctx, "SuspendVM_Task", vm, {}, Duration{0}), "SuspendVM_Task");
}

// There is no task to wait for: success means that the request was passed to the guest system, not
// that the machine is already off. RebootGuest behaves alike.
Error Client::ShutdownGuest(const Context& ctx, const ManagedObjectReference& vm) {
  auto r = impl_->Call(ctx, "ShutdownGuest", vm, {}, Duration{0});
  return r ? Error() : r.error();
}

Error Client::RebootGuest(const Context& ctx, const ManagedObjectReference& vm) {
  auto r = impl_->Call(ctx, "RebootGuest", vm, {}, Duration{0});
  return r ? Error() : r.error();
}

// Polls the task's `info` property. Any state other than "success" or "error", such as queued or
// running, leads to another round. The pauses grow from 100 ms to 200, 400 and 800 and then stay
// at one second, so short tasks are noticed quickly and long ones cost few requests.
Result<TaskInfo> Client::WaitForTask(const Context& ctx, const ManagedObjectReference& task) {
  Duration pause = std::chrono::milliseconds(100);
  for (;;) {
    auto oc = RetrieveOne(ctx, task, {"info"});
    if (!oc) return oc.error();
    TaskInfo info = DecodeTaskInfo(task, oc->Get("info"));
    if (info.State == "success") return info;
    if (info.State == "error") {
      return Error::New(info.ErrorMessage.empty() ? std::string("task failed") : info.ErrorMessage);
    }
    // Sleeps for the pause but wakes at once when the context is cancelled. This ends only the
    // waiting; no request to cancel the task is sent, so it can still complete on the server.
    if (ctx.WaitFor(pause)) return Wrap(ErrContextCanceled, Sprintf("waiting for task %v", task));
    pause = std::min<Duration>(pause * 2, std::chrono::seconds(1));
  }
}

// Starts the task and waits for it, so success here means the machine has been powered on. An
// error can come from starting the task, from polling it or from the task itself.
Error Client::PowerOnVM(const Context& ctx, const ManagedObjectReference& vm) {
  auto t = PowerOnVMTask(ctx, vm);
  if (!t) return t.error();
  auto r = WaitForTask(ctx, *t);
  return r ? Error() : r.error();
}

Error Client::PowerOffVM(const Context& ctx, const ManagedObjectReference& vm) {
  auto t = PowerOffVMTask(ctx, vm);
  if (!t) return t.error();
  auto r = WaitForTask(ctx, *t);
  return r ? Error() : r.error();
}

Error Client::SuspendVM(const Context& ctx, const ManagedObjectReference& vm) {
  auto t = SuspendVMTask(ctx, vm);
  if (!t) return t.error();
  auto r = WaitForTask(ctx, *t);
  return r ? Error() : r.error();
}

}  // namespace vmwp::vsphere
