/*
 * Builds the relation record of one host: HostRelation fills the parent from the host object,
 * ReadGuests fetches the machines named by its "vm" references, and GuestRelation turns each into
 * a related item. SetAttribute has to run before GetData, since it stores the context, client and
 * host object that the read uses. The client and the object are kept as pointers, so both must
 * outlive the GetData call. A failed guest read does not stop GetData: the error is kept in
 * incomplete_ for the caller to query afterwards.
 */
#include "vmware/relations/relations.h"

#include <map>
#include <utility>

#include "common/logger/logger.h"

namespace vmwp::vmware {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  // Text of white space alone ends here, which keeps npos out of the length computed below.
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(kSpace);
  // Both positions are inclusive, hence the + 1: for " ab " begin is 1 and end is 2, giving length
  // 2.
  return s.substr(begin, end - begin + 1);
}

}  // namespace

std::string getEndpointID(const std::vector<vsphere::Value>& extraConfig) {
  for (const vsphere::Value& option : extraConfig) {
    // The first option with the key decides; both paths below return, so a later duplicate is not
    // looked at.
    if (option.String("key") != kGuestEndpointIDKey) continue;
    const vsphere::Value value = option.Field("value");
    // Option values are typed: only a text is an identifier. A scalar without a type is read
    // as text, as the server's untyped values are.
    if (!value.IsScalar() || !(value.Type() == "string" || value.Type().empty())) return {};
    return std::string(trimSpace(value.Text()));
  }
  return {};
}

vrm::Relation HostRelation(const vsphere::ObjectContent& host) {
  vrm::Relation r;
  r.Name = host.String("summary.config.name");
  r.UniqueID = host.String("hardware.systemInfo.uuid");
  r.RelationshipType = vrm::kRelationshipHost;
  return r;
}

vrm::Relation GuestRelation(const vsphere::ObjectContent& vm) {
  vrm::Relation r;
  r.Name = vm.String("config.name");
  r.EndpointID = getEndpointID(vm.All("config.extraConfig"));
  r.UniqueID = vm.String("config.instanceUuid");
  r.RelationshipType = vrm::kRelationshipGuest;
  return r;
}

const std::vector<std::string>& GuestRelationPaths() {
  // These must cover each property GuestRelation reads; one added there but not here would not be
  // requested from the server.
  static const std::vector<std::string> kPaths = {"config.name", "config.instanceUuid", "config.extraConfig"};
  return kPaths;
}

Result<std::vector<vsphere::ObjectContent>> ReadGuests(const Context& ctx, vsphere::Client& cli,
                                                       const std::vector<vsphere::ManagedObjectReference>& refs) {
  if (refs.empty()) return std::vector<vsphere::ObjectContent>();
  auto view = cli.CreateListView(ctx, refs);
  if (!view) return view.error();
  auto read = cli.RetrieveView(ctx, *view, "VirtualMachine", GuestRelationPaths());
  // Runs before the read's result is checked, so a failed read does not leave the view behind on
  // the server.
  Error destroyed = cli.DestroyView(ctx, *view);
  if (!read) return read.error();
  if (destroyed) return destroyed;

  // The server answers in its own order; the relation lists guests in the host's order.
  std::map<vsphere::ManagedObjectReference, vsphere::ObjectContent*> byRef;
  // The map points into *read, which must not be resized or freed until the loop below has moved
  // the objects out.
  for (vsphere::ObjectContent& vm : *read) byRef.emplace(vm.Obj(), &vm);
  std::vector<vsphere::ObjectContent> out;
  out.reserve(read->size());
  for (const vsphere::ManagedObjectReference& ref : refs) {
    auto it = byRef.find(ref);
    // Null marks an object already moved out. With refs A, B, A and the answer B, A, the result is
    // A, B.
    if (it == byRef.end() || it->second == nullptr) continue;
    out.push_back(std::move(*it->second));
    it->second = nullptr;  // a reference listed twice is reported once
  }
  return out;
}

void relations::SetAttribute(const Context& ctx, vsphere::Client& cli, const model::Host& host,
                             const vsphere::ObjectContent& mo, const model::PerformanceCounterConfig&) {
  ctx_ = ctx;
  cli_ = &cli;
  mo_ = &mo;
  ip_ = host.Address;
}

std::vector<vrm::Relation> relations::getGuestsMapping(const std::string& tx) {
  std::vector<vrm::Relation> out;
  if (cli_ == nullptr || mo_ == nullptr) return out;
  auto guests = ReadGuests(ctx_, *cli_, mo_->Refs("vm"));
  if (!guests) {
    log::Handle().Error(tx, "DataNotRetrivedErr", "Error in getting guests info %v for host %s", guests.error(), ip_);
    // Kept apart from the returned list, because an empty list alone could also mean a host
    // without guests.
    incomplete_ = Wrap(guests.error(), "guests");
    return out;
  }
  out.reserve(guests->size());
  for (const vsphere::ObjectContent& vm : *guests) out.push_back(GuestRelation(vm));
  return out;
}

model::AnyRecord relations::GetData(const std::string& tx) {
  static const vsphere::ObjectContent kNone;
  // Cleared before getGuestsMapping runs, so an earlier collection's failure is not reported for
  // this one.
  incomplete_ = Error();
  vrm::Relation host = HostRelation(mo_ != nullptr ? *mo_ : kNone);
  host.RelatedTo = getGuestsMapping(tx);
  // Envelope needs a client to refer to; without one the record is wrapped directly, and
  // getGuestsMapping has returned no guests.
  if (cli_ == nullptr) return model::AnyRecord::Of(parentData<vrm::Relation>{false, std::move(host)});
  return Envelope(*cli_, std::move(host));
}

std::unique_ptr<NonVirtualizationMetrics> NewRelationsService() { return std::make_unique<relations>(); }

}  // namespace vmwp::vmware
