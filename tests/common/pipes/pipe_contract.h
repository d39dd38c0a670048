// The contract every pipe implementation keeps, as a test suite instantiated per implementation.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/pipes/pipe.h"

namespace vmwp::pipes::testing {

struct PipeImpl {
  std::string label;
  std::function<ServerPipe&()> server;
  std::function<ClientPipe&()> client;
  // A fresh pipe name nobody uses. The system's texts that the contract's errors carry come from
  // testutil/system_texts.h.
  std::function<std::string()> fresh_name;
};

class PipeContract : public ::testing::TestWithParam<PipeImpl> {};

}  // namespace vmwp::pipes::testing
