// API version detection from a host's version document (/sdk/vimServiceVersions.xml), read
// without logging in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/context.h"
#include "common/runtime/result.h"

namespace vmwp::vmware {

// The version document: <namespaces version="..."><namespace><name/><version/></namespace>...
struct Namespace {
  std::string Name;
  std::string Version;
};
struct Namespaces {
  std::string Version;
  std::vector<Namespace> Entries;  // the "namespace" elements, in order
};

// Reads a version document. Errors: "EOF" for an empty document, the XML reader's error for
// malformed XML, "expected element type <namespaces> but have <...>" for another root.
Result<Namespaces> ParseNamespaces(std::string_view xml);

// The API version of a version document: the first namespace's version text, at most its first
// three characters, read as a decimal number ("6.7.3" gives 6.7, "6" gives 6.0, "10.0" gives
// 10.0). Errors: "no <namespace> elements are available in XML response", the reader's errors,
// and `strconv.ParseFloat: parsing "...": invalid syntax` for a text that is no number.
Result<float> ParseAPIVersion(std::string_view xml);

// GETs https://<address>/sdk/vimServiceVersions.xml with the probe HTTPS client and reads its
// API version. Transport failures give "failed to call URL '%s' - %s"; a status of 400 or above
// "bad response from URL '%s' - %s" with the status text; the URL shown carries no credentials.
Result<float> DetectAPIVersion(const Context& ctx, const std::string& address);

}  // namespace vmwp::vmware
