// Internal: reading SOAP answers and the data objects the client's wrappers return.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vsphere/client.h"

namespace vmwp::vsphere::detail {

// A SOAP answer: the <returnval> elements of the body's first element, or a fault, or the
// reason the text is no SOAP envelope.
struct ParsedAnswer {
  InvokeResult result;
  Error fault;      // "<faultcode>: <faultstring>", the server's words unchanged; its Fault() is
                    // the fault type of the detail ("NotAuthenticated")
  Error malformed;  // not XML, or not a SOAP envelope
};

// `read`: as RetrieveOptions::Read (null or empty: everything).
ParsedAnswer ParseAnswer(std::string body, const std::vector<std::string>* read = nullptr);

// The single managed-object reference a method returns ("CreateContainerView", ...).
Result<ManagedObjectReference> RefResult(Result<InvokeResult> r, std::string_view method);

// Appends the objects of a RetrieveResult and returns its paging token (empty when done).
std::string TakeRetrieveResult(const InvokeResult& r, std::vector<ObjectContent>& out);

ServiceContent DecodeServiceContent(const Value& v);
UpdateSet DecodeUpdateSet(const Value& v);
PerfCounterInfo DecodePerfCounter(const Value& v);
PerfEntityMetric DecodeEntityMetric(const Value& v);
TaskInfo DecodeTaskInfo(const ManagedObjectReference& task, const Value& info);

}  // namespace vmwp::vsphere::detail
