#include "webfunction/webfunction.h"

#include <cstdio>

#include "common/json/json.h"
#include "common/pipes/pipe.h"
#include "common/protocol/headers.h"
#include "common/protocol/http.h"
#include "common/runtime/format.h"

namespace vmwp::webfunction {

namespace {

// One exchange on the decipher channel: dial, send, read the answer, close. The dial, and then
// the request and its answer together, are each bounded by `limit`.
Result<protocol::Response> sendToAgentCore(const std::string& body, const std::string& pipe_name,
                                           const std::string& path, const std::string& tx, Duration limit) {
  auto conn = pipes::GetPipeClient().DialPipe(pipe_name, limit);
  if (!conn) {
    std::printf("Error Dialing %s\n", Sprintf("%+v", conn.error()).c_str());
    std::fflush(stdout);
    return conn.error();
  }
  (*conn)->SetDeadline(pipes::Clock::now() + std::chrono::duration_cast<pipes::Clock::duration>(limit));
  protocol::Request req;
  req.Path = path;
  req.Headers.SetKeyValue(std::string(protocol::kRequestID), tx);
  req.Body = body;
  protocol::clientHTTP codec(**conn, **conn);
  Result<protocol::Response> resp = [&]() -> Result<protocol::Response> {
    if (Error e = codec.SendRequest(req); e) return e;
    return codec.ReceiveResponse();
  }();
  (void)(*conn)->Close();  // a close failure is not reported
  return resp;
}

// Decodes the decipher answer into a generic value. The answer is the decrypted host list, so a
// malformed one is reported by its position only: the parser's own message quotes the input.
Result<nlohmann::json> DecodeAnswer(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& ex) {
    return Errorf("the decipher answer is not valid JSON: syntax error at byte %d", ex.byte);
  } catch (const nlohmann::json::exception& ex) {
    return Errorf("the decipher answer is not valid JSON (error %d)", ex.id);
  }
}

}  // namespace

std::string StripQuotedAnswer(std::string body) {
  if (!body.empty() && body.front() == '"') body.erase(0, 1);
  if (body.size() > 2 && body[body.size() - 2] == '"') body.resize(body.size() - 2);
  return body;
}

std::string serviceImpl::PipeName() const {
  return Decipher.PipeName.empty() ? std::string(pipes::kPipePrefix) + Decipher.Name : Decipher.PipeName;
}

Result<std::string> serviceImpl::GetHostsDetails(const std::string& tx, agent::Client& client,
                                                 const config::Config& cfg) {
  agent::ExtraHeaders headers{{std::string(protocol::kRequestID), tx},
                              {std::string(protocol::kWebFunctionName), cfg.WebFunctionName},
                              {std::string(protocol::kProviderName), cfg.ProviderName}};
  auto resp = client.SendJSONWithExtraHeader(tx, cfg.AgentPath.WebFunction, nullptr, headers);
  if (!resp) {
    Log.Error(tx, "WebFunctionErr", "Error in Getting WebFunction %v", resp.error());
    return resp.error();
  }
  if (resp->Status != 200) {
    Log.Error(tx, "WebFunctionErr", "Got the Status %+v", resp->Status);
    return Errorf("Got the Status %+v", resp->Status);
  }
  std::string data = StripQuotedAnswer(resp->Body.value_or(std::string()));
  // The answer is the encrypted host list, credentials included: its size is logged, never its
  // text (should a core ever answer unencrypted, the passwords would be in the log).
  Log.Info(tx, "Data from web Function in string (%d bytes)", data.size());
  return data;
}

Result<nlohmann::json> serviceImpl::DecryptData(const std::string& tx, const std::string& encrypted) {
  const std::string pipe = PipeName();
  auto hs = sendToAgentCore("", pipe, Decipher.Handshake, tx, exchangeLimit_);
  if (!hs) {
    Log.Error("", "handshake error: ", "Handshake failed. Err: %v", hs.error());
    return hs.error();
  }
  if (hs->Status != 200) {
    Log.Error("", "handshake error: ", "Handshake response code %d. Quitting", hs->Status);
    return Errorf("Handshake response code %d. Quitting", hs->Status);
  }
  auto data = sendToAgentCore(encrypted, pipe, Decipher.Data, tx, exchangeLimit_);
  if (!data) return data.error();
  nlohmann::json value;  // null unless the body holds JSON
  const std::string body = data->Body.value_or(std::string());
  // Nesting beyond what any reader accepts is refused before the parse: it would take the
  // stack of every walker of the value. Unlike a syntax error it is not read as an empty list,
  // so a hosts update keeps the list it has.
  if (Error deep = json::CheckNesting(body)) return Wrap(deep, "the decipher answer cannot be read");
  if (!body.empty()) {
    auto decoded = DecodeAnswer(body);
    if (decoded) {
      value = std::move(*decoded);
    } else {
      Log.Error(tx, "ERROR-UNMARSHAL", "%+v", decoded.error());
    }
  }
  if (data->Status != 200) return Error::New("decryption failed");
  return value;
}

}  // namespace vmwp::webfunction
