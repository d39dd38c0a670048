// A record of any type, kept with its JSON form: what a collector hands over as the body of one
// message (the sender writes it as JSON and never looks inside).
//
//   model::AnyRecord r = model::AnyRecord::Of(myRecord);
//   auto text = r.Marshal();          // the record's JSON
//   const MyRecord* p = r.As<MyRecord>();  // typed access (tests, collectors)
//
// Copies share the one immutable record. The default value holds nothing and is written as
// null.
//
// Thread-safety: immutable; copies may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "common/json/json.h"
#include "common/runtime/result.h"

namespace vmwp::model {

class AnyRecord {
 public:
  AnyRecord() = default;

  template <typename T>
  static AnyRecord Of(T value) {
    AnyRecord r;
    r.value_ = std::make_shared<const T>(std::move(value));
    r.type_ = &typeid(T);
    r.marshal_ = [](const void* v) { return json::Marshal(*static_cast<const T*>(v)); };
    return r;
  }

  bool Empty() const { return value_ == nullptr; }
  // The record when it is of type T, otherwise null.
  template <typename T>
  const T* As() const {
    return type_ != nullptr && *type_ == typeid(T) ? static_cast<const T*>(value_.get()) : nullptr;
  }
  // Compact JSON of the record ("null" when empty).
  Result<std::string> Marshal() const {
    if (!value_) return std::string("null");
    return marshal_(value_.get());
  }

 private:
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
  Result<std::string> (*marshal_)(const void*) = nullptr;
};

}  // namespace vmwp::model

namespace vmwp::json {

// An AnyRecord is written as the record it holds. Records of this plugin always encode; should
// one fail (a float that JSON cannot hold), null is written in its place.
template <>
struct Codec<model::AnyRecord> {
  static void Write(std::string& out, const model::AnyRecord& r) {
    auto text = r.Marshal();
    out += text ? *text : std::string("null");
  }
  static Error Read(const nlohmann::json&, model::AnyRecord&) {
    return Error::New("json: a record of unknown type cannot be read");
  }
  static bool Empty(const model::AnyRecord& r) { return r.Empty(); }
};

}  // namespace vmwp::json
