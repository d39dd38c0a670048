// The in-memory messages of the plugin's protocol: one request and one response per connection.
//
// Bodies are held in memory: the plugin's messages are small documents, and a received body is
// read completely (within the codec's limits) before the message is handed on. A request may
// instead carry a body of unknown length (`BodyStream`), which is sent in chunked coding.
//
// Thread-safety: plain values; not synchronised.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/io/io.h"
#include "common/protocol/headers.h"
#include "common/runtime/error.h"
#include "common/runtime/result.h"

namespace vmwp::protocol {

using ResponseStatus = int;
using Parameters = std::map<std::string, std::vector<std::string>>;

struct Response {
  protocol::Headers Headers;
  std::optional<std::string> Body;  // absent: no body
  ResponseStatus Status = 0;
  std::string TransactionID;  // written as "X-Request-Id"; filled from it on reception

  // Turns this response into an error answer: `status`, "Zelbarine-Plugin-Error-Code" = the
  // error's text, "Content-Type" = "text/plain", body = the error's detailed text (its message
  // and, for errors that recorded where they were created, that record on further lines).
  void SetError(ResponseStatus status, const Error& err);
};

struct Request;

// A route's handler: the received request in, a response or an error out.
using HandleRoute = std::function<Result<Response>(const Request&)>;

struct Route {
  std::string Path;  // path template: literal text with "{name}" or "{name:regex}" variables
  HandleRoute Handle;
};

struct Request {
  // Sending: the request target to write (origin form: "/" first, no blanks or control bytes).
  // Receiving: the full target as received, query included.
  std::string Path;
  protocol::Headers Headers;
  std::optional<std::string> Body;       // absent: no body ("Content-Length: 0" when sent)
  std::shared_ptr<io::Reader> BodyStream;  // sending only: a body of unknown length, sent chunked
  Parameters Params;                      // created empty, never filled
  std::optional<protocol::Route> Route;   // receiving: the route that matched
  std::map<std::string, std::string> PathParams;  // receiving: the matched template's variables
  // Sending: the sender's own bookkeeping, not written. Receiving: the "X-Request-Id" value.
  std::string TransactionID;
};

}  // namespace vmwp::protocol
