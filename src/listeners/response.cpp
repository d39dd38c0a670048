/*
 * Fills in a complete response for handlers that answer with a text of their own.
 */
#include "listeners/response.h"

#include "common/protocol/headers.h"

namespace vmwp::listeners {

protocol::Response CreateResponseBody(const protocol::Request& req, std::string body, std::string_view brokerPath,
                                      std::string_view persist, protocol::ResponseStatus status) {
  protocol::Response r;
  r.Status = status;
  r.Body = std::move(body);
  r.Headers.SetKeyValue(protocol::kContentType, "text/json");
  // An empty argument leaves its header out altogether, while the request id below is set even
  // when it is empty.
  if (!brokerPath.empty()) r.Headers.SetKeyValue(protocol::kBrokerPath, std::string(brokerPath));
  if (!persist.empty()) r.Headers.SetKeyValue(protocol::kPersistData, std::string(persist));
  r.Headers.SetKeyValue(protocol::kRequestID, req.Headers.GetKeyValue(protocol::kRequestID));
  return r;
}

}  // namespace vmwp::listeners
