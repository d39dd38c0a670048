// Fuzz target: SOAP answers as the vSphere layer reads them (envelope, faults, the property
// tree and its path accessors). Any input must give a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vsphere/client.h"
#include "vsphere/value.h"

namespace {

void Walk(const vmwp::vsphere::Value& v, int depth) {
  if (depth > 8) return;
  (void)v.Type();
  (void)v.Text();
  (void)v.AsRef();
  (void)v.Int();
  (void)v.Timestamp("");
  for (const auto& c : v.Children()) Walk(c, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto r = vmwp::vsphere::ParseSoapResponse(text);
  if (r.ok()) {
    for (const auto& v : r->Returns) {
      Walk(v, 0);
      (void)v.All("objects.propSet.val");
      (void)v.XML();
    }
  }
  auto objs = vmwp::vsphere::ParseObjectContents(text);
  if (objs.ok()) {
    for (const auto& o : *objs) {
      (void)o.String("summary.config.name");
      (void)o.Strings("config.network.vnic.spec.ip.ipAddress");
      (void)o.Refs("vm");
      (void)o.GetTime("summary.runtime.bootTime");
    }
  }
  return 0;
}
