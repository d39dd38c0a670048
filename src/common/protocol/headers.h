// Message headers of the plugin's protocol and the table of every header name the plugin uses.
//
// Keys are compared exactly (letter case matters). Received keys are in canonical form (first
// letter and every letter after a hyphen upper case, the rest lower case); every constant below
// is already canonical, so look keys up with them.
//
// Thread-safety: plain values; not synchronised.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vmwp::protocol {

using HeaderKey = std::string;

// Canonical form of a header key ("zelbarine-plugin-broker-path" -> "Zelbarine-Plugin-Broker-Path").
// A key holding a byte that is not allowed in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);
// True for a valid header name (a non-empty token of RFC 7230).
bool ValidHeaderKey(std::string_view key);

class Headers {
 public:
  using Map = std::map<HeaderKey, std::vector<std::string>, std::less<>>;

  // Stores a one-element list under `key`.
  void SetKeyValue(std::string_view key, std::string value);
  // Stores `values` under `key`.
  void SetKeyValues(std::string_view key, std::vector<std::string> values);
  // The first value, or "" when the key is absent or its list is empty.
  std::string GetKeyValue(std::string_view key) const;
  // The list (empty when absent).
  std::vector<std::string> GetKeyValues(std::string_view key) const;
  // Appends one value to the key's list.
  void Add(std::string_view key, std::string value);
  bool Has(std::string_view key) const { return m_.find(key) != m_.end(); }
  void Del(std::string_view key);

  const Map& map() const { return m_; }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }
  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  bool operator==(const Headers&) const = default;

 private:
  Map m_;
};

// Every header the plugin sets or reads.
inline constexpr std::string_view kRequestID = "X-Request-Id";
inline constexpr std::string_view kUserAgent = "User-Agent";
inline constexpr std::string_view kContentType = "Content-Type";
inline constexpr std::string_view kBrokerPath = "Zelbarine-Plugin-Broker-Path";
inline constexpr std::string_view kPersistData = "Zelbarine-Plugin-Persist-Data";
inline constexpr std::string_view kTaskBody = "Zelbarine-Plugin-Task-Body";
inline constexpr std::string_view kErrorCode = "Zelbarine-Plugin-Error-Code";
inline constexpr std::string_view kForceSend = "Zelbarine-Plugin-Force-Send";
inline constexpr std::string_view kCommunicationMethod = "Zelbarine-Communication-Method";
inline constexpr std::string_view kHeartbeatCounter = "Zelbarine-Platform-Heartbeat-Counter";
inline constexpr std::string_view kDeleteSource = "Zelbarine-Agent-Delete-Source";
inline constexpr std::string_view kDeleteTimestamp = "Zelbarine-Agent-Delete-Timestamp";
inline constexpr std::string_view kWebFunctionName = "Zelbarine-Plugin-Web-Function-Name";
inline constexpr std::string_view kProviderName = "Zelbarine-Plugin-Provider-Name";
inline constexpr std::string_view kEsxiHostID = "Zelbarine-Esxi-Host-Id";
inline constexpr std::string_view kIPAddress = "Zelbarine-Ipaddress";
inline constexpr std::string_view kRegID = "Zelbarine-Regid";
inline constexpr std::string_view kVcenterID = "Zelbarine-Vcenter-Id";

// Fixed header values.
inline constexpr std::string_view kLongRunningPlugin = "longRunningPlugin";  // User-Agent

}  // namespace vmwp::protocol
