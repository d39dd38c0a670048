// Settings of a listening pipe, given by the caller that creates it.
#pragma once

#include <cstdint>
#include <string>

namespace vmwp::pipes {

// Server-side pipe settings.
struct PipeConfig {
  std::string SecurityDescriptor;  // SDDL text; empty: the system's default
  bool MessageMode = false;
  int32_t InputBufferSize = 0;
  int32_t OutputBufferSize = 0;
};

}  // namespace vmwp::pipes
