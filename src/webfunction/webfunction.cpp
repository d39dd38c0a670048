#include "webfunction/webfunction.h"

#include <cstdio>

#include "common/pipes/pipe.h"
#include "common/protocol/headers.h"
#include "common/protocol/http.h"
#include "common/runtime/format.h"

namespace vmwp::webfunction {

namespace {

constexpr std::chrono::seconds kDecipherDialLimit{60};

// One exchange on the decipher channel: dial, send, read the answer, close.
Result<protocol::Response> sendToAgentCore(const std::string& body, const std::string& pipe_name,
                                           const std::string& path, const std::string& tx) {
  auto conn = pipes::GetPipeClient().DialPipe(pipe_name, kDecipherDialLimit);
  if (!conn) {
    std::printf("Error Dialing %s\n", Sprintf("%+v", conn.error()).c_str());
    std::fflush(stdout);
    return conn.error();
  }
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
  Log.Info(tx, "Data from web Function in string %s", data);
  return data;
}

Result<nlohmann::json> serviceImpl::DecryptData(const std::string& tx, const std::string& encrypted) {
  const std::string pipe = PipeName();
  auto hs = sendToAgentCore("", pipe, Decipher.Handshake, tx);
  if (!hs) {
    Log.Error("", "handshake error: ", "Handshake failed. Err: %v", hs.error());
    return hs.error();
  }
  if (hs->Status != 200) {
    Log.Error("", "handshake error: ", "Handshake response code %d. Quitting", hs->Status);
    return Errorf("Handshake response code %d. Quitting", hs->Status);
  }
  auto data = sendToAgentCore(encrypted, pipe, Decipher.Data, tx);
  if (!data) return data.error();
  nlohmann::json value;  // null unless the body holds JSON
  const std::string body = data->Body.value_or(std::string());
  if (!body.empty()) {
    if (Error e = json::Unmarshal(body, value); e) {
      Log.Error(tx, "ERROR-UNMARSHAL", "%+v", e);
      value = nullptr;
    }
  }
  if (data->Status != 200) return Error::New("decryption failed");
  return value;
}

}  // namespace vmwp::webfunction
