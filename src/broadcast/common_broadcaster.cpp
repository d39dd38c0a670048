/*
 * Sends one message to the agent core and, for the two group types under change detection,
 * compares its checksum first and records it afterwards. The order is checksum, comparison, send,
 * slot update; an early return at any step leaves the slot as it was. The transaction id and the
 * address that name the slot are taken from the message's own headers.
 */
#include "broadcast/common_broadcaster.h"

#include "common/protocol/headers.h"
#include "common/runtime/format.h"

namespace vmwp::broadcast {

namespace {

// Yields empty text when the header is missing, so a caller gets no sign that it was absent.
std::string HeaderValue(const agent::ExtraHeaders& h, std::string_view key) {
  auto it = h.find(protocol::HeaderKey(key));
  return it == h.end() ? std::string() : it->second;
}

// The data as it appears in debug entries: its JSON text.
std::string DataText(const agent::JSONValue& data) {
  auto text = data.Marshal();
  return text ? *text : "<" + text.error().Text() + ">";
}

}  // namespace

BroadCast::BroadCast(std::unique_ptr<checksum::ChecksumServ> checksumHadler, agent::Client& client,
                     std::unique_ptr<clock::Clock> clockObj, logger::Log& log)
    : checksumHadler_(std::move(checksumHadler)), client_(client), clockObj_(std::move(clockObj)), log_(log) {}

Delivery BroadCast::BroadcastToAgentCore(std::string_view groupType, std::string_view path,
                                         const agent::ExtraHeaders& headers, const agent::JSONValue& data,
                                         bool validate) {
  const std::string code = Sprintf("%s Broadcaster", groupType);
  const std::string id = HeaderValue(headers, protocol::kRequestID);
  const std::string address = HeaderValue(headers, protocol::kIPAddress);
  const bool detected = groupType == model::kGroupServices || groupType == model::kGroupDatastore;

  // Stays false for messages outside change detection, which makes them return before the slot
  // update at the end.
  bool changed = false;
  std::string sum;
  if (detected) {
    auto md5 = checksumHadler_->GetMD5OnData(data);
    if (md5) {
      sum = std::move(*md5);
    } else {
      log_.Error(id, code, "Failed to get checksun value. Error : %v", md5.error());
    }
    // Asked even when validate is false, because the answer also decides whether the slot is
    // written after the send.
    changed = checksumHadler_->ValidateChange(id, sum, groupType, address);
    // Checked up front so that the data is not turned into JSON text for entries that would be
    // dropped.
    const bool debug = log_.Enabled(logger::LogLevel::Debug);
    if (!changed && validate) {
      if (debug)
        log_.Debug(id, "No change detected for data : %+v for monitoring group type : %s", DataText(data), groupType);
      return Delivery::kUnchanged;
    }
    if (debug)
      log_.Debug(id, "change detected  : %v OR isFalse validateCheckSum : %v for data %+v for monitoring group type:  %s",
                 changed, validate, DataText(data), groupType);
  }

  auto resp = client_.SendJSONWithExtraHeader(id, path, data, headers);
  if (!resp) {
    log_.Error(id, code, "Failed to send metric details. Error : %v", resp.error());
    return Delivery::kFailed;
  }
  if (resp->Status != 200) {
    log_.Error(id, code, "Failed to send metric details. server response code : %v", resp->Status);
    return Delivery::kFailed;
  }
  if (!changed) return Delivery::kAccepted;
  // The slot's time is the moment of this accepted send. The reading is taken from `Now` itself
  // rather than from a later `UTC`, which another task sharing the clock may have moved.
  const Time sentAt = clockObj_->Now().UTC();
  // Reached only after a 200 for changed content, so a failed send does not record its checksum as
  // delivered. A failed update is logged, but the result stays kAccepted because the core already
  // has the message.
  if (Error err = checksumHadler_->SetChecksumData(id, sum, sentAt, groupType, address); err) {
    log_.Error(id, code, "Failed to update config file. Error : %v", err);
  }
  return Delivery::kAccepted;
}

}  // namespace vmwp::broadcast
