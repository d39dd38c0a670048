// Credential validation: the agent core asks whether a user name and password give access to a
// vSphere server, before it stores them.
//
// The request body is a Base64 text (standard alphabet, padded; line breaks ignored) of a JSON
// credential record. The address must be an IPv4 or IPv6 literal and the user name and
// password must not be empty. A malformed request is the handler's error (the server answers
// 500). Otherwise the handler logs in once and answers 200 {"statuscode":200,"hosts":{...}}
// (each host system's name with its management address), or 404
// {"statuscode":404,"err":{}} when the login or the host reading failed.
//
// Neither log entries nor answers carry the user name or the password: decoding errors name
// positions only, and the vSphere layer's errors name addresses only.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/protocol/message.h"
#include "common/runtime/context.h"
#include "common/runtime/format.h"
#include "resourceModel/agent/credential.h"
#include "vmware/metrics.h"

namespace vmwp::listeners {

// An error inside an answer: written as an empty JSON object, left out when there is none.
struct StatusError {
  Error Err;
};

// The body of a validation answer.
struct ConnectionStatus {
  long long StatusCode = 0;
  StatusError Err;
  std::map<std::string, std::string> Hosts;

  // %v: "{404 <error text> map[name:address ...]}"; %+v names the members.
  void GoFormat(std::string& out, const FmtSpec& spec) const;
};

}  // namespace vmwp::listeners

namespace vmwp::json {
template <>
struct Codec<listeners::StatusError> {
  static void Write(std::string& out, const listeners::StatusError&) { out += "{}"; }
  static Error Read(const nlohmann::json&, listeners::StatusError&) { return {}; }
  static bool Empty(const listeners::StatusError& e) { return !e.Err; }
};
}  // namespace vmwp::json

namespace vmwp::listeners {

constexpr auto JsonFields(const ConnectionStatus*) {
  using namespace json;
  using S = ConnectionStatus;
  return std::tuple{Field("statuscode", &S::StatusCode, kOmitEmpty), Field("err", &S::Err, kOmitEmpty),
                    Field("hosts", &S::Hosts, kOmitEmpty)};
}

// Decodes standard Base64 with padding; '\r' and '\n' are skipped. The error names the offset
// of the first byte that does not fit: "illegal base64 data at input byte N".
Result<std::string> DecodeBase64(std::string_view in);

// True for an IPv4 address in dotted-decimal form or an IPv6 address in literal form (no
// brackets, no zone, no port).
bool IsIPLiteral(std::string_view s);

class validateConnection {
 public:
  // `vm` is borrowed and must outlive the handler. `ctx` (the plugin's shutdown context) cuts a
  // validation in progress short; it is then answered as a failed one.
  validateConnection(vmware::Metrics& vm, Context ctx, logger::Log& log) : vm_(vm), ctx_(std::move(ctx)), log_(log) {}

  Result<protocol::Response> ValidateCredential(const protocol::Request& req);

  // The credential of a request body, checked; the error texts are those of the answers.
  static Result<resourceModel::agent::Credential> unmarshalAndCheckRequiredFields(const protocol::Request& req);

 private:
  vmware::Metrics& vm_;
  Context ctx_;
  logger::Log& log_;
};

}  // namespace vmwp::listeners
