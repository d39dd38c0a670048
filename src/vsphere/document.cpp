// Reading whole documents into values: one element with its subtree, and recorded retrieval
// answers into ObjectContents.
#include <memory>

#include "vsphere/internal/arena.h"
#include "vsphere/internal/xml_reader.h"
#include "vsphere/value.h"

namespace vmwp::vsphere {

using detail::Arena;

Result<Value> ParseValue(std::string xml) { return detail::ParseValueReading(std::move(xml), nullptr); }

namespace detail {

Result<Value> ParseValueReading(std::string xml, const std::vector<std::string>* read) {
  auto a = std::make_shared<Arena>();
  a->buf = std::move(xml);
  if (Error err = ReadXml(*a, read)) return err;
  return Value(std::shared_ptr<const Arena>(a), 0);
}

ObjectContent ToObjectContent(const Value& v) {
  ManagedObjectReference obj = v.Field("obj").AsRef();
  std::vector<ObjectContent::Property> props;
  std::vector<MissingProperty> missing;
  size_t n = v.Size();
  for (size_t i = 0; i < n; ++i) {
    Value c = v[i];
    std::string_view name = c.Name();
    if (name == "propSet") {
      props.push_back(ObjectContent::Property{c.Field("name").Text(), c.Field("val")});
    } else if (name == "missingSet") {
      MissingProperty m;
      m.Path = std::string(c.Field("path").Text());
      Value fault = c.Field("fault");
      m.FaultType = std::string(fault.Field("fault").Type());
      m.Message = std::string(fault.Field("localizedMessage").Text());
      missing.push_back(std::move(m));
    }
  }
  return ObjectContent(std::move(obj), std::move(props), std::move(missing));
}

}  // namespace detail

Result<std::vector<ObjectContent>> ParseObjectContents(std::string xml, const std::vector<std::string>& read) {
  auto a = std::make_shared<Arena>();
  a->buf = std::move(xml);
  if (Error err = detail::ReadXml(*a, &read)) return err;
  std::shared_ptr<const Arena> ca = a;
  std::vector<ObjectContent> out;
  // Every "objects" element in document order, not looking inside one (a property that
  // happens to be named so is part of its object).
  std::vector<Value> todo{Value(ca, 0)};
  while (!todo.empty()) {
    Value v = todo.back();
    todo.pop_back();
    if (v.Name() == "objects") {
      out.push_back(detail::ToObjectContent(v));
      continue;
    }
    size_t n = v.Size();
    for (size_t i = n; i > 0; --i) todo.push_back(v[i - 1]);
  }
  return out;
}

}  // namespace vmwp::vsphere
