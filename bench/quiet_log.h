// A logger that writes nothing, for benchmarks whose code under measurement logs.
#pragma once

#include <string>

#include "common/logger/logger.h"

namespace vmwp::bench {

// The logger registered as `name`, made on first use with every line discarded.
inline logger::Log& QuietLog(const std::string& name) {
  if (auto existing = logger::GetViaName(name)) return **existing;
  logger::Config cfg;
  cfg.Name = name;
  cfg.Dest = logger::Destination::Discard;
  return **logger::Create(cfg);
}

}  // namespace vmwp::bench
