// Change detection: per host address and monitoring group type, the MD5 checksum of the last
// content the agent core accepted and the time of that send, kept in the checksum file.
//
// A message under change detection is sent when its checksum differs from the stored one, when
// none is stored, when the file cannot be read, or when the group's snapshot interval has passed
// since the stored time (compared in whole seconds). The event collection uses the "VMWareEvent"
// slot only for its time.
//
// Handlers keep no table in memory: every operation reads the file anew. A handler's snapshot
// intervals are those of the configuration it was made with.
//
// Thread-safety: every operation may be called from any thread; the file's own lock serialises
// the file accesses. A change test, the send and the slot update are separate steps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/logger/logger.h"
#include "common/runtime/error.h"
#include "common/runtime/result.h"
#include "common/runtime/timeutil.h"
#include "config/checksum_file.h"
#include "config/config.h"
#include "model/checksum.h"
#include "util/agent/client.h"

namespace vmwp::checksum {

class ChecksumServ {
 public:
  virtual ~ChecksumServ() = default;
  // The slot of `groupType` for `address` (zero time and empty value when there is none). A read
  // failure of the file is logged and returned.
  virtual Result<model::ChecksumConfig> GetChecksumData(std::string_view tx, std::string_view groupType,
                                                        std::string_view address) = 0;
  // MD5 of the value's compact JSON (as it is sent), 32 lower-case hexadecimal digits.
  virtual Result<std::string> GetMD5OnData(const agent::JSONValue& value) = 0;
  // Stores (at, checksum) in the slot of `groupType` for `address`, keeping every other slot. When
  // the file cannot be read it is replaced by a table holding only this slot.
  virtual Error SetChecksumData(std::string_view tx, std::string_view checksum, const Time& at,
                                std::string_view groupType, std::string_view address) = 0;
  // True when the content with `checksum` is to be sent.
  virtual bool ValidateChange(std::string_view tx, std::string_view checksum, std::string_view groupType,
                              std::string_view address) = 0;
};

// A new handler on `file` with the snapshot intervals of `cfg` (none: all zero). `systemTime`
// is the time the snapshot expiry is measured against (tests pass a fake).
std::unique_ptr<ChecksumServ> GetHandler(config::CfgDal& file, std::shared_ptr<const config::Config> cfg,
                                         logger::Log& log, std::function<Time()> systemTime = Time::Now);

}  // namespace vmwp::checksum
