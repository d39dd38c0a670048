/*
 * Builds the plugin's requests to the agent core, carries them over a named pipe, and builds the
 * answers to requests that come from the core. The four sends that take a payload differ only in
 * the `Request` they assemble; each hands it to `SendRequest`, which takes a slot, dials,
 * exchanges one message pair and closes. The members they share are the configured strings, the
 * persist flag, the time limit and the slot limiter. The answer builders and `UnmarshalHostsData`
 * are free functions that touch neither a client nor a pipe.
 */
#include <optional>

#include "common/pipes/pipe.h"
#include "common/protocol/headers.h"
#include "common/protocol/http.h"
#include "common/runtime/format.h"
#include "util/agent/client.h"

namespace vmwp::agent {

using protocol::Request;
using protocol::Response;

pipeClient::pipeClient(logger::Log& log, std::string pipeName, std::string brokerPath, std::string heartbrokerPath,
                       std::string userAgent, bool dataPersist, std::chrono::nanoseconds ttl)
    : log_(log),
      pipeName_(std::move(pipeName)),
      brokerPath_(std::move(brokerPath)),
      heartbrokerPath_(std::move(heartbrokerPath)),
      userAgent_(std::move(userAgent)),
      dataPersist_(dataPersist),
      ttl_(ttl) {}

std::unique_ptr<pipeClient> NewPipeClient(logger::Log& log, std::string pipeName, std::string brokerPath,
                                          std::string heartbrokerPath) {
  return std::make_unique<pipeClient>(log, std::move(pipeName), std::move(brokerPath), std::move(heartbrokerPath),
                                      std::string(protocol::kLongRunningPlugin), true, kDefaultTTL);
}

Result<Response> pipeClient::SendJSON(std::string_view tx, std::string_view path, const JSONValue& value) {
  auto text = value.MarshalLine();
  if (!text) return text.error();
  Request req;
  req.Headers.SetKeyValue(protocol::kTaskBody, std::move(*text));
  req.Headers.SetKeyValue(protocol::kRequestID, std::string(tx));
  req.Headers.SetKeyValue(protocol::kUserAgent, userAgent_);
  req.Headers.SetKeyValue(protocol::kBrokerPath, brokerPath_);
  req.Headers.SetKeyValue(protocol::kPersistData, PersistValue());
  return SendRequest(tx, path, std::move(req));
}

Result<Response> pipeClient::SendJSONWithExtraHeader(std::string_view tx, std::string_view path,
                                                     const JSONValue& value, const ExtraHeaders& extra) {
  auto text = value.MarshalLine();
  if (!text) return text.error();
  Request req;
  // The order of the steps decides who wins. The extras go in before the broker path test, so a
  // broker path among them is found and kept. The fixed headers come after, so a persist flag of
  // "false" in the extras still gives way to the client's own value.
  for (const auto& [k, v] : extra) req.Headers.SetKeyValue(k, v);
  if (!req.Headers.Has(protocol::kBrokerPath)) req.Headers.SetKeyValue(protocol::kBrokerPath, brokerPath_);
  req.Headers.SetKeyValue(protocol::kTaskBody, std::move(*text));
  req.Headers.SetKeyValue(protocol::kUserAgent, userAgent_);
  req.Headers.SetKeyValue(protocol::kRequestID, std::string(tx));
  req.Headers.SetKeyValue(protocol::kPersistData, PersistValue());
  return SendRequest(tx, path, std::move(req));
}

Result<Response> pipeClient::SendHeartBeatToAgentCore(std::string_view tx, std::string_view path,
                                                      const JSONValue& value, const ExtraHeaders& extra) {
  auto text = value.MarshalLine();
  if (!text) return text.error();
  Request req;
  req.Body = std::move(*text);
  // Unlike in `SendJSONWithExtraHeader`, the broker path is set without a test after this loop, so
  // one passed in the extras never survives. `tx` is not put in a header here and only reaches the
  // log line of a failed close.
  for (const auto& [k, v] : extra) req.Headers.SetKeyValue(k, v);
  req.Headers.SetKeyValue(protocol::kUserAgent, userAgent_);
  req.Headers.SetKeyValue(protocol::kBrokerPath, heartbrokerPath_);
  req.Headers.SetKeyValue(protocol::kPersistData, PersistValue());
  return SendRequest(tx, path, std::move(req));
}

// Neither `SetUserAgent` nor `DataPersist` affects this send, as it sets no such headers.
Result<Response> pipeClient::Send(std::string_view tx, std::string_view path, std::string_view bytes) {
  Request req;
  req.Headers.SetKeyValue(protocol::kTaskBody, std::string(bytes));
  req.Headers.SetKeyValue(protocol::kRequestID, std::string(tx));
  return SendRequest(tx, path, std::move(req));
}

// Whatever `Path` the request already holds is replaced by `path`. `tx` only labels the log line,
// so the request must already carry its X-Request-Id if it needs one.
Result<Response> pipeClient::SendRequest(std::string_view tx, std::string_view path, Request req) {
  // The core answers one request at a time: more than a few connections at once only queue up
  // there, while each costs a descriptor here.
  const auto deadline = Limiter::Clock::now() + std::chrono::duration_cast<Limiter::Clock::duration>(ttl_);
  // The slot is declared before the connection and therefore outlives it: a waiting sender gets
  // its turn only after this pipe has been closed.
  Limiter::Slot slot = exchanges_.Acquire(Context::Background(), deadline);
  if (!slot) {
    return Wrap(pipes::ErrTimeout, Sprintf("failed to connect to pipe '%s': too many exchanges in progress", pipeName_));
  }
  auto conn = pipes::GetPipeClient().DialPipe(pipeName_, ttl_);
  if (!conn) return Wrap(conn.error(), Sprintf("failed to connect to pipe '%s'", pipeName_));
  pipes::Conn& c = **conn;
  // Counted from here, so time spent waiting for a slot or dialling does not shorten the exchange.
  c.SetDeadline(pipes::Clock::now() + kExchangeLimit);

  // The lambda gathers a write error, a read error or the answer into `out`, so that each of these
  // returns leads to the one `Close` below.
  Result<Response> out = [&]() -> Result<Response> {
    req.Path = std::string(path);
    protocol::clientHTTP codec(c, c);
    if (Error e = codec.SendRequest(req); e) return e;
    return codec.ReceiveResponse();
  }();

  // A failed close is only logged: the outcome is already settled, and an answer that was read is
  // still returned.
  if (Error e = c.Close(); e) {
    log_.Error(tx, "UnableToSendRequest", "failed to close pipe '%s': %s", pipeName_, e);
  }
  return out;
}

// --- answers ------------------------------------------------------------------------------------

namespace {

// Sets what the three answers have in common. Broker path and persist flag differ between them and
// are left to the callers. The user agent is the constant, so `SetUserAgent` on a client does not
// change answers.
Response AnswerBase(const Request& req, int status) {
  Response r;
  r.Status = status;
  r.Headers.SetKeyValue(protocol::kUserAgent, std::string(protocol::kLongRunningPlugin));
  r.Headers.SetKeyValue(protocol::kContentType, "application/json");
  r.Headers.SetKeyValue(protocol::kRequestID, req.Headers.GetKeyValue(protocol::kRequestID));
  return r;
}

}  // namespace

Result<Response> OkResponse(const Request& req, const JSONValue& value) {
  // Uses `Marshal`, not `MarshalLine`, so the body has no trailing newline, unlike the JSON text
  // of the sends.
  auto body = value.Marshal();
  if (!body) return Wrap(body.error(), "failed to create JSON response");
  Response r = AnswerBase(req, 200);
  r.Headers.SetKeyValue(protocol::kPersistData, "true");
  r.Headers.SetKeyValue(protocol::kBrokerPath, "/vmware");
  r.Body = std::move(*body);
  return r;
}

Result<Response> EmptyBodyResponse(const Request& req, std::string_view brokerPath) {
  Response r = AnswerBase(req, 204);
  r.Headers.SetKeyValue(protocol::kPersistData, "false");
  r.Headers.SetKeyValue(protocol::kBrokerPath, std::string(brokerPath));
  return r;
}

Result<Response> NotOkResponse(const Request& req, const JSONValue& value) {
  auto body = value.Marshal();
  if (!body) return Wrap(body.error(), "failed to create JSON response");
  Response r = AnswerBase(req, 404);
  r.Headers.SetKeyValue(protocol::kBrokerPath, "/vmware");
  r.Body = std::move(*body);
  return r;
}

Result<std::vector<model::Host>> UnmarshalHostsData(const nlohmann::json& value, std::vector<Error>* skipped) {
  // The encoded text is thrown away; only success counts. As this runs first, a value that cannot
  // be encoded gives this error even when it is not a list.
  if (!json::Marshal(value)) return Error::New("Error in Marshaling data");
  std::vector<model::Host> hosts;
  if (value.is_null()) return hosts;
  if (!value.is_array()) return Error::New("Error in Unmarshaling data");
  for (size_t i = 0; i < value.size(); ++i) {
    // A fresh record for each entry keeps members read from a rejected entry out of the next one.
    model::Host h;
    if (Error e = json::FromValue(value[i], h); e) {
      // `i` counts from 0 in the input list, not in the result: for good, bad, good the report
      // names entry 1 and two hosts are returned. Reports are appended to what `skipped` already
      // holds. If every entry is rejected, the call still succeeds with an empty list.
      if (skipped != nullptr) skipped->push_back(Errorf("host list entry %d: %s", i, e));
      continue;
    }
    hosts.push_back(std::move(h));
  }
  return hosts;
}

}  // namespace vmwp::agent
