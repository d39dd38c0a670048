// The host-down processor: reads host statuses from the hosts service's disconnected-host queue
// and submits each as an alert message on the agent data path. It ends when the queue is closed
// or its context ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/logger/logger.h"
#include "common/runtime/context.h"
#include "config/config.h"
#include "resourceModel/vmware/vmware.h"
#include "util/agent/client.h"

namespace vmwp::processors {

namespace rm = resourceModel::vmware;

// Body of an alert.
struct BroadcastData {
  rm::HostStatus Message;
};
constexpr auto JsonFields(const BroadcastData*) { return std::tuple{json::Field("Message", &BroadcastData::Message)}; }

// A counter the processor marks done when it ends (optional).
class WaitGroup {
 public:
  virtual ~WaitGroup() = default;
  virtual void Done() = 0;
};

class HostDownProcessorIface {
 public:
  virtual ~HostDownProcessorIface() = default;
  virtual void Handle(const Context& ctx, Chan<rm::HostStatus> queue, const std::string& tx) = 0;
};

class HostDownProcessor final : public HostDownProcessorIface {
 public:
  HostDownProcessor(logger::Log& log, config::AgentPath paths, agent::Client& client, WaitGroup* wg)
      : log_(log), paths_(std::move(paths)), client_(client), wg_(wg) {}
  void Handle(const Context& ctx, Chan<rm::HostStatus> queue, const std::string& tx) override;
  Error submitAlert(const rm::HostStatus& status, const std::string& tx);

 private:
  logger::Log& log_;
  config::AgentPath paths_;
  agent::Client& client_;
  WaitGroup* wg_;
};

// The host-down-processor constructor (replaceable): the agent paths data, registration,
// heartbeat and web function, the agent client and an optional wait group.
using HostDownProcessorConstructor = std::function<std::unique_ptr<HostDownProcessorIface>(
    const std::string&, const std::string&, const std::string&, const std::string&, agent::Client&, WaitGroup*)>;
HostDownProcessorConstructor& NewHostDownProcessor();

}  // namespace vmwp::processors
