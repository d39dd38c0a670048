// The common broadcaster: sends one data message to the agent core, holding back content under
// change detection that has not changed, and advancing its checksum slot only when the core
// answered 200.
//
// Group types "VMWareServices" and "VMWareDatastore" are under change detection (the header
// table must then carry "Zelbarine-Ipaddress"); every other message is always sent and never
// touches the checksum file. The header table must carry "X-Request-Id" (the transaction id).
//
// Thread-safety: one common broadcaster is shared by every broadcaster and request handler that
// sends through it; `BroadcastToAgentCore` may be called from any number of threads.
#pragma once

#include <memory>
#include <string_view>

#include "checksum/checksum.h"
#include "clock/clock.h"
#include "common/logger/logger.h"
#include "util/agent/client.h"

namespace vmwp::broadcast {

// What became of one message.
enum class Delivery {
  kAccepted,   // the core answered 200
  kUnchanged,  // held back: its content is under change detection and has not changed
  kFailed,     // not sent, or the core answered another status
};

class BroadcasterSer {
 public:
  virtual ~BroadcasterSer() = default;
  // Sends `data` as JSON to `path` with the extra headers `headers`. `validate` false sends even
  // unchanged content. Every failure is logged where it happens; the result says what became
  // of the message.
  virtual Delivery BroadcastToAgentCore(std::string_view groupType, std::string_view path,
                                        const agent::ExtraHeaders& headers, const agent::JSONValue& data,
                                        bool validate) = 0;
};

class BroadCast final : public BroadcasterSer {
 public:
  // Owns its checksum handler and clock; borrows the agent client and the logger, which must
  // outlive it.
  BroadCast(std::unique_ptr<checksum::ChecksumServ> checksumHadler, agent::Client& client,
            std::unique_ptr<clock::Clock> clockObj, logger::Log& log);

  Delivery BroadcastToAgentCore(std::string_view groupType, std::string_view path, const agent::ExtraHeaders& headers,
                                const agent::JSONValue& data, bool validate) override;

 private:
  std::unique_ptr<checksum::ChecksumServ> checksumHadler_;
  agent::Client& client_;
  std::unique_ptr<clock::Clock> clockObj_;
  logger::Log& log_;
};

}  // namespace vmwp::broadcast
