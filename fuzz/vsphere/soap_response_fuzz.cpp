// Fuzz target: SOAP answers as the vSphere layer reads them (envelope, faults, the property
// tree and its path accessors). Any input must give a value or an error, never a crash; and
// where both the layer's reader and pugixml accept a document without comments, processing
// instructions or CDATA, both must read the same tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vsphere/client.h"
#include "vsphere/value.h"
#include "vsphere/xml_reference.h"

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
  auto value = vmwp::vsphere::ParseValue(text);
  if (value.ok() && text.find("<!") == std::string::npos && text.find("<?", 1) == std::string::npos) {
    auto ref = vmwp::testing::ReferenceRead(text);
    if (ref && !(vmwp::testing::FromValue(*value) == *ref)) __builtin_trap();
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
  // Reading some paths only: what the whole reading accepts, it accepts too, with the same
  // values on the paths it reads (it may accept more: skipped content is only scanned).
  auto some = vmwp::vsphere::ParseObjectContents(text, {"config.network", "summary.config"});
  if (objs.ok()) {
    if (!some.ok() || some->size() != objs->size()) __builtin_trap();
    for (size_t i = 0; i < objs->size(); ++i) {
      const auto& a = (*objs)[i];
      const auto& b = (*some)[i];
      if (a.Strings("config.network.vnic.spec.ip.ipAddress") != b.Strings("config.network.vnic.spec.ip.ipAddress") ||
          a.String("summary.config.name") != b.String("summary.config.name") || a.Refs("vm") != b.Refs("vm")) {
        __builtin_trap();
      }
    }
  } else if (some.ok()) {
    for (const auto& o : *some) (void)o.Get("config.network").XML();
  }
  return 0;
}
