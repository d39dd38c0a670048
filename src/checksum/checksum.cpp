/*
 * Decides whether content must be sent again by comparing its MD5 digest with the one stored for
 * the same host address and group type. A caller gets the digest from GetMD5OnData, tests it with
 * ValidateChange and records it with SetChecksumData; nothing here ties these steps together, so
 * their order is up to the caller. Reads go through LookAtChecksumConfig and ReadSlot, writes
 * through UpdateChecksumConfig. The handler has no mutable state of its own, so one call affects a
 * later one only through the table behind cfgService_.
 */
#include "checksum/checksum.h"

#include "common/runtime/format.h"
#include "platform/platform.h"

namespace vmwp::checksum {

namespace {

constexpr std::string_view kFileParseError = "FileParseError";

// The slot of `g` for `a`; zero time and empty value when there is none. Only the four group
// types that are ever written have slots to read.
model::ChecksumConfig ReadSlot(const model::ESxiHostDetailChecksumConfig& t, std::string_view g, std::string_view a) {
  // Any other group name yields the zero slot before the table is searched, so callers need no
  // separate test for it.
  if (g != model::kGroupEvent && g != model::kGroupHostInfo && g != model::kGroupServices &&
      g != model::kGroupDatastore)
    return {};
  auto it = t.EsxiHostDetailsMap.find(std::string(a));
  // A missing host, a host without an entry and an entry with nothing in it all read as the zero
  // slot.
  if (it == t.EsxiHostDetailsMap.end() || !it->second || it->second->Empty()) return {};
  const auto* slot = it->second->Slot(g);
  return slot && *slot ? **slot : model::ChecksumConfig{};
}

class checkSumMD5Handler final : public ChecksumServ {
 public:
  checkSumMD5Handler(config::CfgDal& file, std::shared_ptr<const config::Config> cfg, logger::Log& log,
                     std::function<Time()> systemTime)
      : cfgService_(file), log_(log), cfg_(std::move(cfg)), systemTime_(std::move(systemTime)) {}

  Result<model::ChecksumConfig> GetChecksumData(std::string_view tx, std::string_view g,
                                                std::string_view a) override {
    Result<model::ChecksumConfig> out = model::ChecksumConfig{};
    cfgService_.LookAtChecksumConfig([&](const Result<const model::ESxiHostDetailChecksumConfig*>& t) {
      if (!t) {
        log_.Error(tx, kFileParseError,
                   "Got error from GetCheckSumConfig method, while calling GetChecksumData method, the error is %v",
                   t.error());
        out = t.error();
        return;
      }
      // ReadSlot returns a copy, so the result does not point into the table after the callback
      // ends.
      out = ReadSlot(**t, g, a);
    });
    return out;
  }

  Result<std::string> GetMD5OnData(const agent::JSONValue& value) override {
    auto text = value.Marshal();
    if (!text) return text.error();
    unsigned char md[16];
    constexpr unsigned int len = sizeof md;
    if (!platform::Md5(*text, md)) return Error::New("failed to compute MD5 digest");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      // The high half of the byte comes first: 0xAF becomes "a", then "f".
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 0xF]);
    }
    return out;
  }

  Error SetChecksumData(std::string_view tx, std::string_view c, const Time& at, std::string_view g,
                        std::string_view a) override {
    model::BroadCaster probe;
    // Testing the group on a throwaway object first means an unknown name fails before the table
    // is touched, and the Slot(g) dereference below has a target.
    if (probe.Slot(g) == nullptr) return Errorf("no checksum slot for monitoring group type %q", g);
    const model::ChecksumConfig value{at, std::string(c)};
    return cfgService_.UpdateChecksumConfig([&](model::ESxiHostDetailChecksumConfig& t, const Error& readError) {
      if (readError) {
        log_.Error(tx, kFileParseError,
                   "Got error from GetCheckSumConfig method, while calling SetChecksumData method, the error is %v",
                   readError);
      }
      auto& entry = t.EsxiHostDetailsMap[std::string(a)];
      // Only a missing entry is created; an existing one is kept, so the host's other slots
      // survive the assignment below.
      if (!entry) entry.emplace();
      *entry->Slot(g) = value;
    });
  }

  bool ValidateChange(std::string_view tx, std::string_view c, std::string_view g, std::string_view a) override {
    // Starts as true so that the early return on a read failure leads to a send; only a matching,
    // unexpired slot clears it.
    bool changed = true;
    cfgService_.LookAtChecksumConfig([&](const Result<const model::ESxiHostDetailChecksumConfig*>& t) {
      if (!t) {
        log_.Error(tx, kFileParseError,
                   "Got error from GetCheckSumConfig method, while calling ValidateChange method, the error is %v",
                   t.error());
        return;
      }
      const auto& hosts = (*t)->EsxiHostDetailsMap;
      model::ChecksumConfig slot = ReadSlot(**t, g, a);
      // The host is looked up separately because ReadSlot gives an empty value for an unknown
      // host, which would equal an empty checksum and pass as unchanged.
      if (hosts.find(std::string(a)) == hosts.end() || slot.Value != c) {
        log_.Debug(tx, "Change detected true for monitoring group type: %s and ipAddress: %s", g, a);
        return;
      }
      if (SnapshotExpired(slot, g)) {
        log_.Debug(tx, "Snapshot Expired detected true for monitoring group type: %s and ipAddress: %s", g, a);
        return;
      }
      changed = false;
    });
    return changed;
  }

 private:
  // The forced re-send period of `g` in seconds; 0 for groups without one.
  long long IntervalSeconds(std::string_view g) const {
    if (!cfg_) return 0;
    if (g == model::kGroupHostInfo) return cfg_->SnapshotInterval.HostInfo;
    if (g == model::kGroupServices) return cfg_->SnapshotInterval.Service;
    if (g == model::kGroupDatastore) return cfg_->SnapshotInterval.Datastore;
    return 0;
  }

  // Expired when the whole seconds of (last send + interval) are before the current second.
  bool SnapshotExpired(const model::ChecksumConfig& slot, std::string_view g) const {
    bool known = g == model::kGroupHostInfo || g == model::kGroupServices || g == model::kGroupDatastore;
    const Time last = known ? slot.LastSnapshotSentAt : Time::Zero();
    // The comparison is strict: with a last send at 1000 and an interval of 600, second 1600 is
    // not yet expired and 1601 is. With an interval of 0 the slot expires one second after the
    // send.
    return last.unix_sec + IntervalSeconds(g) < systemTime_().unix_sec;
  }

  // Held by reference, as is the log, so both must outlive the handler.
  config::CfgDal& cfgService_;
  logger::Log& log_;
  const std::shared_ptr<const config::Config> cfg_;
  const std::function<Time()> systemTime_;
};

}  // namespace

std::unique_ptr<ChecksumServ> GetHandler(config::CfgDal& file, std::shared_ptr<const config::Config> cfg,
                                         logger::Log& log, std::function<Time()> systemTime) {
  return std::make_unique<checkSumMD5Handler>(file, std::move(cfg), log, std::move(systemTime));
}

}  // namespace vmwp::checksum
