// The agent client: everything the plugin tells the agent core goes through one `Client`.
//
// Every send opens a fresh connection to the core's pipe (waiting up to the client's time limit
// while the core is busy), writes one POST, reads the core's answer and closes the connection.
// The sends differ in where the payload travels and which headers they add:
//
//   SendJSON                  task-body header = JSON text; X-Request-Id, User-Agent,
//                             broker path, persist flag
//   SendJSONWithExtraHeader   the extra headers first; broker path only when they have none;
//                             then task body, User-Agent, X-Request-Id and persist flag win
//   SendHeartBeatToAgentCore  body = JSON text; the extra headers, then User-Agent, the
//                             heartbeat broker path and persist flag win; no X-Request-Id of
//                             its own (senders pass one among the extra headers)
//   Send                      task-body header = the bytes; X-Request-Id; nothing else
//   SendRequest               the caller's request as it is
//
// JSON text is compact, with "<", ">" and "&" escaped as \u003c, \u003e, \u0026, followed by
// a newline (which leaves header values when they are written and stays at the end of a
// heartbeat body). An encoding failure is returned before anything is sent.
//
// The client does not look at the answer's status; callers do. Nothing is retried.
//
// Time limits: `ttl` (default 30 s) bounds the wait for a busy pipe. Writing the request and
// reading the answer together are bounded by kExchangeLimit (5 minutes), so a core that
// accepts a connection and never answers cannot hold a sending task forever; it then fails
// with "i/o timeout".
//
// Thread-safety: the send operations may be called concurrently from any number of threads
// (each uses its own connection). The setters are meant for start-up, before sends begin.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/protocol/message.h"
#include "common/runtime/limiter.h"
#include "common/runtime/result.h"
#include "model/host.h"

namespace vmwp::agent {

// Extra headers of a send: one value per key.
using ExtraHeaders = std::map<protocol::HeaderKey, std::string>;

// Any value that has a JSON form (records with JsonFields, nlohmann::json, strings, numbers,
// lists, maps, nullptr), encoded when the send needs it. It refers to the caller's value, so
// it lives only for the duration of the call it is passed to.
class JSONValue {
 public:
  JSONValue() : encode_([] { return Result<std::string>(std::string("null")); }) {}  // null
  JSONValue(std::nullptr_t) : JSONValue() {}  // NOLINT: implicit by design
  template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, JSONValue>>>
  JSONValue(const T& v) : encode_([&v] { return json::Marshal(v); }) {}  // NOLINT: implicit by design

  // Compact JSON, no trailing newline.
  Result<std::string> Marshal() const { return encode_(); }
  // Compact JSON followed by a newline.
  Result<std::string> MarshalLine() const {
    auto r = encode_();
    if (r) r->push_back('\n');
    return r;
  }

 private:
  std::function<Result<std::string>()> encode_;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<protocol::Response> SendJSON(std::string_view tx, std::string_view path, const JSONValue& value) = 0;
  virtual Result<protocol::Response> SendJSONWithExtraHeader(std::string_view tx, std::string_view path,
                                                             const JSONValue& value, const ExtraHeaders& extra) = 0;
  virtual Result<protocol::Response> SendHeartBeatToAgentCore(std::string_view tx, std::string_view path,
                                                              const JSONValue& value, const ExtraHeaders& extra) = 0;
  virtual Result<protocol::Response> Send(std::string_view tx, std::string_view path, std::string_view bytes) = 0;
  virtual Result<protocol::Response> SendRequest(std::string_view tx, std::string_view path, protocol::Request req) = 0;
  virtual void DataPersist(bool persist) = 0;
  virtual void SetUserAgent(std::string userAgent) = 0;
};

// Writing and reading one exchange may take at most this long (see above).
inline constexpr std::chrono::minutes kExchangeLimit{5};
// The default time limit for a busy pipe.
inline constexpr std::chrono::seconds kDefaultTTL{30};
// Exchanges with the core one client has open at once; further senders wait (within the busy
// pipe's time limit) for one to end.
inline constexpr int kMaxConcurrentExchanges = 4;

class pipeClient final : public Client {
 public:
  // `log` receives the "UnableToSendRequest" lines of connections that fail to close.
  pipeClient(logger::Log& log, std::string pipeName, std::string brokerPath, std::string heartbrokerPath,
             std::string userAgent, bool dataPersist, std::chrono::nanoseconds ttl = kDefaultTTL);

  Result<protocol::Response> SendJSON(std::string_view tx, std::string_view path, const JSONValue& value) override;
  Result<protocol::Response> SendJSONWithExtraHeader(std::string_view tx, std::string_view path,
                                                     const JSONValue& value, const ExtraHeaders& extra) override;
  Result<protocol::Response> SendHeartBeatToAgentCore(std::string_view tx, std::string_view path,
                                                      const JSONValue& value, const ExtraHeaders& extra) override;
  Result<protocol::Response> Send(std::string_view tx, std::string_view path, std::string_view bytes) override;
  Result<protocol::Response> SendRequest(std::string_view tx, std::string_view path, protocol::Request req) override;
  void DataPersist(bool persist) override { dataPersist_ = persist; }
  void SetUserAgent(std::string userAgent) override { userAgent_ = std::move(userAgent); }
  void SetTimeout(std::chrono::nanoseconds ttl) { ttl_ = ttl; }

  const std::string& PipeName() const { return pipeName_; }

 private:
  std::string PersistValue() const { return dataPersist_ ? "true" : "false"; }

  logger::Log& log_;
  std::string pipeName_;
  std::string brokerPath_;
  std::string heartbrokerPath_;
  std::string userAgent_;
  bool dataPersist_;
  std::chrono::nanoseconds ttl_;
  Limiter exchanges_{kMaxConcurrentExchanges};
};

// Builds the client of start-up: broker paths from the configuration, user agent
// "longRunningPlugin", persist flag true, 30 s limit for a busy pipe.
std::unique_ptr<pipeClient> NewPipeClient(logger::Log& log, std::string pipeName, std::string brokerPath,
                                          std::string heartbrokerPath);

// --- answers to the core's requests ------------------------------------------------------------
// The request id below is the first "X-Request-Id" of the request answered ("" when absent).

// 200, body = compact JSON of `value`; User-Agent "longRunningPlugin", persist "true", broker
// path "/vmware", Content-Type "application/json", X-Request-Id = request id. An encoding
// failure gives no response and the error wrapped with "failed to create JSON response".
Result<protocol::Response> OkResponse(const protocol::Request& req, const JSONValue& value);
// 204, no body; User-Agent "longRunningPlugin", persist "false", the given broker path,
// Content-Type "application/json", X-Request-Id = request id.
Result<protocol::Response> EmptyBodyResponse(const protocol::Request& req, std::string_view brokerPath);
// 404, body = compact JSON of `value`; the headers of OkResponse without the persist flag.
Result<protocol::Response> NotOkResponse(const protocol::Request& req, const JSONValue& value);

// Converts any JSON value into managed-host records (JSON null gives an empty list). Errors:
// "Error in Marshaling data" and "Error in Unmarshaling data" (not a list), without the cause.
// A list entry that is not a host record (a number as password, a text as targetIPs) is left
// out and the others are kept; each entry left out is reported in `skipped` (when given) as
// `host list entry 3: member "password": want a string, got a whole number`, never with the
// entry's values.
Result<std::vector<model::Host>> UnmarshalHostsData(const nlohmann::json& value, std::vector<Error>* skipped = nullptr);

}  // namespace vmwp::agent
