// The plugin's entry: command line, start-up sequence and exit codes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/runtime/error.h"

namespace vmwp::app {

using StartAction = std::function<Error(const std::vector<std::string>& rest)>;

// Builds the command-line parser (the Version command, help and version flags) and runs it over
// the process arguments; the start action runs when no command is given. Returns the parser's
// or the start action's error; an exception escaping the start action (or the parser) becomes
// an error too.
Error Create(const std::vector<std::string>& argv, const StartAction& start);

// The whole process: start-up steps, command line, start action. Returns the exit code.
int Main(int argc, char** argv);
// The same with another start action (tests). Creates the process logger, so it runs once per
// process.
int Main(const std::vector<std::string>& args, const StartAction& start);

}  // namespace vmwp::app
