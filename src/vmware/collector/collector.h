// The collector interface of the hosts metrics facade: a collector turns one ESXi host's vSphere
// data into one record, and the output envelope every collector wraps its record in.
//
// The facade runs a collector once per managed host:
//
//   auto c = factory();                                  // a fresh collector for this host
//   c->SetAttribute(ctx, *conn, host, hostSystem, cfg);  // what to read from
//   model::AnyRecord data = c->GetData(tx);              // the record
//   if (Error err = c->Incomplete()) ...                 // a read it depends on failed: not sent
//
// A collector keeps the state of that one collection between the two calls, so the facade
// makes a new collector for every host and never shares one between calls. The connection and
// the host-system object are borrowed: they stay valid until GetData has returned, not longer.
//
// Adding a collector: implement NonVirtualizationMetrics, return `Envelope(cli, record)` from
// GetData, and give the facade `MakeCollector<YourCollector>()`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "common/json/json.h"
#include "common/runtime/context.h"
#include "model/any_record.h"
#include "model/host.h"
#include "model/perf_counter_config.h"
#include "vsphere/client.h"

namespace vmwp::vmware {

class NonVirtualizationMetrics {
 public:
  virtual ~NonVirtualizationMetrics() = default;

  // The record built from what SetAttribute stored. Problems are logged and leave parts of the
  // record empty.
  virtual model::AnyRecord GetData(const std::string& tx) = 0;
  // After GetData: the failed read that the record depends on, if any. Such a record is not
  // whole (a host whose machines could not be read would show none) and is not sent; a
  // collector whose parts are all optional never reports one.
  virtual Error Incomplete() const { return {}; }
  // Stores the context, the connection, the host's Address and the chosen host-system object;
  // creates the collector's service objects. Only the generic performance collector keeps
  // `cfg`.
  virtual void SetAttribute(const Context& ctx, vsphere::Client& cli, const model::Host& host,
                            const vsphere::ObjectContent& mo, const model::PerformanceCounterConfig& cfg) = 0;
};

// Makes a fresh collector for one per-host collection.
using CollectorFactory = std::function<std::unique_ptr<NonVirtualizationMetrics>()>;

template <typename C, typename... A>
CollectorFactory MakeCollector(A... args) {
  return [=] { return std::unique_ptr<NonVirtualizationMetrics>(std::make_unique<C>(args...)); };
}

// The output envelope: "isVCenter" in front of the model record's own members, at the same
// level of the JSON object.
template <typename T>
struct parentData {
  bool IsVCenter = false;  // the data was read through a vCenter server
  T Data;                  // embedded
};
template <typename T>
constexpr auto JsonFields(const parentData<T>*) {
  using namespace json;
  return std::tuple{Field("isVCenter", &parentData<T>::IsVCenter), Embed(&parentData<T>::Data)};
}

// `record` in its envelope; "isVCenter" is true when the connection's service content reports
// the API type "VirtualCenter".
template <typename T>
model::AnyRecord Envelope(const vsphere::Client& cli, T record) {
  return model::AnyRecord::Of(parentData<T>{cli.IsVC(), std::move(record)});
}

}  // namespace vmwp::vmware
