/*
 * Turns the text of a SOAP answer into a result, a fault or a malformed-answer error, and the
 * generic values of a result into typed structs. ParseAnswer comes first: ReadAnswer in
 * session.cpp and ParseSoapResponse both go through it. The other functions take the values it
 * leaves in Returns and copy named fields or children out of them. They keep the server's order,
 * and apart from RefResult they report no errors.
 */
#include "vsphere/internal/soap_decode.h"

#include <charconv>

#include "common/runtime/format.h"
#include "vsphere/internal/arena.h"
#include "vsphere/internal/xml_reader.h"

namespace vmwp::vsphere {

namespace detail {

namespace {

// "<faultcode>: <faultstring>"; without a faultstring the detail's fault type stands in.
std::string FaultText(const Value& fault) {
  // With neither a code nor a string nor a detail the text is just "ServerFaultCode"; a string
  // "Busy" without a code gives "ServerFaultCode: Busy".
  std::string code(LocalName(fault.String("faultcode")));
  std::string text = fault.String("faultstring");
  if (text.empty()) {
    Value d = fault.Field("detail")[0];
    if (d.Present()) text = std::string(d.Type().empty() ? d.Name() : d.Type());
  }
  if (code.empty()) code = "ServerFaultCode";
  return text.empty() ? code : code + ": " + text;
}

// The fault type of the detail ("NotAuthenticated"): its xsi:type, else its element name
// without the "Fault" ending; empty without a detail.
std::string FaultType(const Value& fault) {
  Value d = fault.Field("detail")[0];
  if (!d.Present()) return {};
  std::string_view type = d.Type();
  if (type.empty()) {
    type = d.Name();
    // The size test keeps an element named just "Fault" from becoming empty.
    // "NotAuthenticatedFault" becomes "NotAuthenticated", the exact text IsNotAuthenticated
    // compares with; an xsi:type is not shortened.
    if (type.size() > 5 && type.substr(type.size() - 5) == "Fault") type.remove_suffix(5);
  }
  return std::string(LocalName(type));
}

// The outer fault element carries the localized message and the inner one the typed fault, hence
// the path "fault.fault" for the type.
std::vector<MissingProperty> DecodeMissing(const Value& parent) {
  std::vector<MissingProperty> out;
  for (const Value& m : parent.All("missingSet")) {
    MissingProperty mp;
    mp.Path = m.String("path");
    mp.FaultType = std::string(m.Get("fault.fault").Type());
    mp.Message = m.String("fault.localizedMessage");
    out.push_back(std::move(mp));
  }
  return out;
}

// Splits the samples of a CSV series. Every item before a comma yields a number, so later samples
// keep their index: "7,,9" gives 7, 0, 9. An empty string gives no samples.
std::vector<int64_t> SplitCSVInts(std::string_view s) {
  std::vector<int64_t> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    int64_t v = 0;
    auto r = std::from_chars(item.data(), item.data() + item.size(), v);
    // An item that does not start with a number, or does not fit 64 bits, counts as 0 instead of
    // being dropped, which would shift the samples after it.
    out.push_back(r.ec == std::errc() ? v : 0);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// Sets at most one of malformed and fault; with neither set the call succeeded and result holds
// its return values. Callers must test both before they use result. The body is consumed by the
// parse.
ParsedAnswer ParseAnswer(std::string body, const std::vector<std::string>* read) {
  ParsedAnswer p;
  auto parsed = ParseValueReading(std::move(body), read);
  if (!parsed) {
    p.malformed = parsed.error();
    return p;
  }
  const Value& root = *parsed;
  if (root.Name() != "Envelope") {
    p.malformed = Error::New("not a SOAP envelope");
    return p;
  }
  Value body_el = root.Field("Body");
  if (!body_el.Present()) {
    p.malformed = Error::New("SOAP envelope without body");
    return p;
  }
  Value first = body_el[0];
  // An empty Body is a success without return values, not an error. A caller that needs a value
  // checks for it, as Client::Init does with Returns.
  if (!first.Present()) return p;
  // The fault is recognised by its element, whatever the HTTP status. ReadAnswer looks at it
  // before the status code, so a fault sent with status 500 keeps its type.
  if (first.Name() == "Fault") {
    p.fault = Error::NewFault(FaultText(first), FaultType(first));
    return p;
  }
  size_t n = first.Size();
  p.result.Returns.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Value c = first[i];
    if (c.Name() == "returnval") p.result.Returns.push_back(c);
  }
  return p;
}

// Passes a failed call's error on unchanged. A successful answer whose first return value is not a
// reference becomes an error naming the method, so a caller never gets a reference of another kind
// of value.
Result<ManagedObjectReference> RefResult(Result<InvokeResult> r, std::string_view method) {
  if (!r) return r.error();
  Value v = r->First();
  if (!v.IsRef()) return Error::New(Sprintf("%s: answer without a managed object reference", method));
  return v.AsRef();
}

// Appends the objects of one page to out without clearing it, so that several pages can be
// gathered in one vector. Returns the token for fetching the next page, or an empty string when
// the answer has none.
std::string TakeRetrieveResult(const InvokeResult& r, std::vector<ObjectContent>& out) {
  Value rv = r.First();
  if (!rv.Present()) return {};
  std::string token;
  size_t n = rv.Size();
  for (size_t i = 0; i < n; ++i) {
    Value c = rv[i];
    if (c.Name() == "objects") {
      out.push_back(ToObjectContent(c));
    } else if (c.Name() == "token") {
      token = std::string(c.Text());
    }
  }
  return token;
}

// Client::Init relies on two of these fields: About.ApiVersion becomes the version in the
// SOAPAction header unless it is empty, and SessionManager is the object Login and Logout are
// called on.
ServiceContent DecodeServiceContent(const Value& v) {
  ServiceContent c;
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

// Rebuilds the nesting of filters, objects and changes. The changes of an object stay in the order
// sent, because a later one may build on an earlier one.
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
        // The new value stays undecoded, since its type depends on the property that changed.
        o.ChangeSet.push_back(PropertyChange{ch.String("name"), ch.String("op"), ch.Field("val")});
      }
      o.MissingSet = DecodeMissing(os);
      f.ObjectSet.push_back(std::move(o));
    }
    u.FilterSet.push_back(std::move(f));
  }
  return u;
}

// Takes the key of the group, name and unit descriptions, not their label, which depends on the
// server's language. Key is the number that a series carries as CounterId.
PerfCounterInfo DecodePerfCounter(const Value& c) {
  PerfCounterInfo pc;
  pc.Key = static_cast<int32_t>(c.Int("key"));
  pc.Group = c.String("groupInfo.key");
  pc.Name = c.String("nameInfo.key");
  pc.Rollup = c.String("rollupType");
  pc.Unit = c.String("unitInfo.key");
  pc.StatsType = c.String("statsType");
  pc.Level = static_cast<int32_t>(c.Int("level"));
  return pc;
}

// The samples of a series line up by index with SampleInfo: Values[2] was taken at SampleInfo[2].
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
    // The element "value" means two things: on the entity it is a series, inside a series it holds
    // samples. The CSV type packs all samples into one string, the other form repeats the element
    // for each sample.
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

// The reference comes from the caller rather than from the answer. An error without a message gets
// its fault type as message; if that is empty too, WaitForTask supplies a general text.
TaskInfo DecodeTaskInfo(const ManagedObjectReference& task, const Value& info) {
  TaskInfo t;
  t.Task = task;
  t.State = info.String("state");
  t.FaultType = std::string(info.Get("error.fault").Type());
  t.ErrorMessage = info.String("error.localizedMessage");
  if (t.ErrorMessage.empty()) t.ErrorMessage = t.FaultType;
  t.Result = info.Field("result");
  return t;
}

}  // namespace detail

// Parses a body without any transport. Its errors carry the server's text as it came, whereas
// ReadAnswer passes them through the scrubber.
Result<InvokeResult> ParseSoapResponse(std::string body) {
  detail::ParsedAnswer p = detail::ParseAnswer(std::move(body));
  if (p.malformed) return p.malformed;
  if (p.fault) return p.fault;
  return std::move(p.result);
}

}  // namespace vmwp::vsphere
