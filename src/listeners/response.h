// Answers that the request handlers build themselves.
#pragma once

#include <string>
#include <string_view>

#include "common/protocol/message.h"

namespace vmwp::listeners {

// A response with `status` and `body`, "Content-Type" "text/json", the broker path and the
// persist flag only when not empty, and "X-Request-Id" = the request's first "X-Request-Id"
// value ("" when it has none).
protocol::Response CreateResponseBody(const protocol::Request& req, std::string body, std::string_view brokerPath,
                                      std::string_view persist, protocol::ResponseStatus status);

}  // namespace vmwp::listeners
