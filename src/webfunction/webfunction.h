// The host list of this agent lives in the data center. It is fetched in two exchanges:
//   1. the agent core runs a named web function; the answer is the host list in encrypted form,
//      a quoted JSON text;
//   2. the agent's decipher service, reached over its own local pipe, decrypts that text after
//      a handshake; the answer is the host list as a JSON array.
// The plugin holds no key: decryption is the decipher service's. The decrypted list carries
// credentials, so nothing of a decipher answer is ever logged (a malformed one is reported by
// its position). Each decipher exchange is bounded by a time limit (60 s).
//
// Thread-safety: no state between calls; each exchange uses its own connection.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "common/logger/logger.h"
#include "common/runtime/result.h"
#include "config/config.h"
#include "util/agent/client.h"

namespace vmwp::webfunction {

class WebFunctionService {
 public:
  virtual ~WebFunctionService() = default;
  // Decrypts `encrypted` through the decipher channel; the value is any JSON value (null when
  // the answer had no body or was not JSON).
  virtual Result<nlohmann::json> DecryptData(const std::string& tx, const std::string& encrypted) = 0;
  // Asks the agent core to run the configured web function; returns the encrypted host list.
  virtual Result<std::string> GetHostsDetails(const std::string& tx, agent::Client& client,
                                              const config::Config& cfg) = 0;
};

// Settings of the decipher channel.
struct webfunctionService {
  std::string Name = "decipher-service-channel";
  std::string Handshake = "/handshake";
  std::string Data = "/data";
  std::string PipeName;  // empty: "\\.\pipe\" followed by Name
};

// Time limit of each decipher exchange: the dial, and then the request with its answer.
inline constexpr std::chrono::seconds kDecipherExchangeLimit{60};

class serviceImpl final : public WebFunctionService {
 public:
  serviceImpl(logger::Log& log, webfunctionService decipher, Duration exchange_limit = kDecipherExchangeLimit)
      : Log(log), Decipher(std::move(decipher)), exchangeLimit_(exchange_limit) {}
  Result<nlohmann::json> DecryptData(const std::string& tx, const std::string& encrypted) override;
  Result<std::string> GetHostsDetails(const std::string& tx, agent::Client& client, const config::Config& cfg) override;

  // The pipe of the decipher channel.
  std::string PipeName() const;

 private:
  logger::Log& Log;
  webfunctionService Decipher;
  Duration exchangeLimit_;
};

// Strips the quoted web-function answer: a leading double quote, then, when more than two
// characters remain and the second-to-last is a double quote, the last two characters.
std::string StripQuotedAnswer(std::string body);

}  // namespace vmwp::webfunction
