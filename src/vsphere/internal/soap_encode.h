// Internal: writing SOAP requests. Elements are appended to a string; every text and attribute
// value goes through the XML escaper.
#pragma once

#include <string>
#include <string_view>

#include "common/runtime/timeutil.h"
#include "vsphere/client.h"

namespace vmwp::vsphere::detail {

// <name>text</name>
void Elem(std::string& o, std::string_view name, std::string_view text);
void BoolElem(std::string& o, std::string_view name, bool b);
void IntElem(std::string& o, std::string_view name, long long v);
// RFC 3339 in UTC with the fractional seconds that are not zero.
void TimeElem(std::string& o, std::string_view name, const Time& t);
// <name type="Type">Value</name>
void RefElem(std::string& o, std::string_view name, const ManagedObjectReference& r);

// A PropertyFilterSpec as the element `name` ("specSet", "spec").
void EncodeFilterSpec(std::string& o, std::string_view name, const PropertyFilterSpec& s);
// An EventFilterSpec as <filter>.
void EncodeEventFilter(std::string& o, const EventFilterSpec& f);
// A PerfQuerySpec as <querySpec>.
void EncodePerfQuery(std::string& o, const PerfQuerySpec& q);

// The whole request of one method call: the SOAP 1.1 envelope with the method element (in the
// urn:vim25 namespace), its _this reference and the already encoded arguments.
std::string EncodeCall(std::string_view method, const ManagedObjectReference& self, std::string_view args);

}  // namespace vmwp::vsphere::detail
