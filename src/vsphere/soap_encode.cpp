/*
 * Builds the XML of SOAP requests by appending to a string. The element helpers escape text and
 * attribute values, the Encode functions for specs combine them into arguments, and EncodeCall
 * puts finished arguments into an envelope. Element names are written as given, so they must be
 * valid XML names. The order of the appends matters: the vim25 schema defines these types as
 * sequences.
 */
#include "vsphere/internal/soap_encode.h"

#include "vsphere/xml_escape.h"

namespace vmwp::vsphere::detail {

namespace {

// The xsi prefix declared here is the one the xsi:type attribute in EncodeFilterSpec uses;
// arguments carry no declaration of their own.
constexpr std::string_view kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>";
constexpr std::string_view kEnvelopeEnd = "</soapenv:Body></soapenv:Envelope>";

void Open(std::string& o, std::string_view name) {
  o += '<';
  o += name;
  o += '>';
}

void Close(std::string& o, std::string_view name) {
  o += "</";
  o += name;
  o += '>';
}

}  // namespace

void Elem(std::string& o, std::string_view name, std::string_view text) {
  Open(o, name);
  AppendXmlEscaped(o, text);
  Close(o, name);
}

void BoolElem(std::string& o, std::string_view name, bool b) { Elem(o, name, b ? "true" : "false"); }
void IntElem(std::string& o, std::string_view name, long long v) { Elem(o, name, std::to_string(v)); }
// Converted to UTC first, so the text does not depend on the zone the time was held in.
void TimeElem(std::string& o, std::string_view name, const Time& t) { Elem(o, name, t.UTC().RFC3339Nano()); }

// Writes its opening tag by hand because Open takes no attributes.
void RefElem(std::string& o, std::string_view name, const ManagedObjectReference& r) {
  o += '<';
  o += name;
  o += " type=\"";
  AppendXmlEscaped(o, r.Type);
  o += "\">";
  AppendXmlEscaped(o, r.Value);
  Close(o, name);
}

// The caller names the outer element. Both sets may hold several entries, each written as a
// repeated element without a wrapper around the list.
void EncodeFilterSpec(std::string& o, std::string_view name, const PropertyFilterSpec& s) {
  Open(o, name);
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
    // The schema declares selectSet with the base type SelectionSpec, so a TraversalSpec must
    // state its type or its extra fields would not be accepted. The inner entries hold only a
    // name, which refers to a traversal defined elsewhere in the spec; this is how a traversal can
    // lead back to itself.
    for (const auto& ts : os.SelectSet) {
      o += "<selectSet xsi:type=\"TraversalSpec\">";
      Elem(o, "name", ts.Name);
      Elem(o, "type", ts.Type);
      Elem(o, "path", ts.Path);
      BoolElem(o, "skip", ts.Skip);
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
  Close(o, name);
}

// Writes only the criteria that are set; one left out does not restrict the events.
void EncodeEventFilter(std::string& o, const EventFilterSpec& f) {
  o += "<filter>";
  if (f.Entity) {
    o += "<entity>";
    RefElem(o, "entity", *f.Entity);
    // The schema requires a recursion next to the entity; the default "all" covers the entity and
    // its descendants.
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

// Optional limits are tested for presence, not for their value. Format decides the shape of the
// answer: "csv" brings the series that DecodeEntityMetric splits at commas.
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

// Inserts args verbatim, so they must already be escaped XML, as Elem produces. They inherit the
// default namespace set on the method element, and _this has to precede them.
std::string EncodeCall(std::string_view method, const ManagedObjectReference& self, std::string_view args) {
  std::string body;
  // An estimate to avoid regrowth: the method name appears twice, and 128 bytes cover the
  // reference and the punctuation. Longer content still fits, as the string grows.
  body.reserve(kEnvelopeStart.size() + kEnvelopeEnd.size() + args.size() + 2 * method.size() + 128);
  body += kEnvelopeStart;
  body += '<';
  body += method;
  body += " xmlns=\"urn:vim25\">";
  RefElem(body, "_this", self);
  body += args;
  Close(body, method);
  body += kEnvelopeEnd;
  return body;
}

}  // namespace vmwp::vsphere::detail
