// The host-list request: the host/guest trees of every managed host, as the hosts service
// builds them from its long-lived clients.
#pragma once

#include "common/protocol/message.h"
#include "hosts/service.h"

namespace vmwp::listeners {

class Controller {
 public:
  // `hm` is borrowed and must outlive the handler.
  explicit Controller(hosts::Manager* hm) : Hm(hm) {}

  // 200 with the JSON list of servers; the hosts service's error otherwise (answered 500).
  Result<protocol::Response> getHostsList(const protocol::Request& req);

  hosts::Manager* Hm;
};

}  // namespace vmwp::listeners
