// The API version of a vSphere endpoint, read without logging in: from the version document
// (/sdk/vimServiceVersions.xml) or from the "about" part of the service content.
//
// Both documents are read with the layer's XML reader; the service-content request is written
// by hand, so it carries exactly the envelope below and nothing else (no credentials).
//
// Thread-safety: plain functions; DetectAPIVersion uses the process-wide probe HTTPS client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/context.h"
#include "common/runtime/result.h"

namespace vmwp::vsphere {

// The version document: <namespaces><namespace><name/><version/></namespace>...</namespaces>.
struct Namespace {
  std::string Name;
  std::string Version;
};
struct Namespaces {
  std::vector<Namespace> Entries;  // the "namespace" elements, in order
};

// Reads a version document (element names without their namespace prefix). Errors: "EOF" for a
// document without any element, the XML reader's error for malformed XML, "expected element
// type <namespaces> but have <...>" for another root.
Result<Namespaces> ParseNamespaces(std::string_view xml);

// The API version of a version document: the first namespace's version text, at most its first
// three characters, read as a decimal number ("6.7.3" gives 6.7, "6" gives 6.0, "10.0" gives
// 10.0). Errors: "no <namespace> elements are available in XML response", the reader's errors,
// and `strconv.ParseFloat: parsing "...": invalid syntax` for a text that is no number.
Result<float> ParseAPIVersion(std::string_view xml);

// GETs https://<address>/sdk/vimServiceVersions.xml with the probe HTTPS client and reads its
// API version. Transport failures give "failed to call URL '%s' - %s"; a status of 400 or above
// "bad response from URL '%s' - %s" with the status text; the URL shown carries no credentials.
// `insecure` skips the certificate check.
Result<float> DetectAPIVersion(const Context& ctx, const std::string& address, bool insecure);

// The hand-built RetrieveServiceContent request: a SOAP 1.1 envelope without XML declaration
// or indentation, the envelope namespace on "Envelope", "urn:vim25" on the method:
//   <Envelope xmlns="http://schemas.xmlsoap.org/soap/envelope/"><Body><RetrieveServiceContent
//   xmlns="urn:vim25"><_this type="ServiceInstance">ServiceInstance</_this>...
std::string APIVersionRequestXML();

// The about/apiVersion text of a RetrieveServiceContent answer, read along the path Body,
// RetrieveServiceContentResponse, returnval from the root whatever its name; empty when absent
// (a fault, for instance). Malformed XML is an error ("EOF" for a document without elements).
// The answer is read in place: pass it by moving it in.
Result<std::string> ParseServiceContentAPIVersion(std::string xml);

}  // namespace vmwp::vsphere
