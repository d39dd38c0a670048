// The performance manager: counter catalogue and sample queries.
#include "vsphere/internal/session.h"
#include "vsphere/internal/soap_decode.h"
#include "vsphere/internal/soap_encode.h"

namespace vmwp::vsphere {

// One property read brings the whole catalogue, which is then decoded entry by entry in the order
// received.
Result<std::vector<PerfCounterInfo>> Client::PerfCounters(const Context& ctx) {
  auto oc = RetrieveOne(ctx, content_->PerfManager, {"perfCounter"});
  if (!oc) return oc.error();
  std::vector<PerfCounterInfo> out;
  for (const Value& c : oc->All("perfCounter")) out.push_back(detail::DecodePerfCounter(c));
  return out;
}

// All specs travel in one call as consecutive querySpec elements, so a failure fails the whole
// batch and no partial result is returned. An empty list still makes the call, with no arguments.
Result<std::vector<PerfEntityMetric>> Client::QueryPerf(const Context& ctx, const std::vector<PerfQuerySpec>& specs) {
  std::string args;
  for (const auto& q : specs) detail::EncodePerfQuery(args, q);
  auto r = impl_->Call(ctx, "QueryPerf", content_->PerfManager, args);
  if (!r) return r.error();
  std::vector<PerfEntityMetric> out;
  out.reserve(r->Returns.size());
  for (const Value& v : r->Returns) out.push_back(detail::DecodeEntityMetric(v));
  return out;
}

}  // namespace vmwp::vsphere
