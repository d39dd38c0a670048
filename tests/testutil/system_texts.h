// Test helper: the system's own texts for the pipe errors tests provoke. The pipes carry the
// system's text verbatim ("open <name>: <text>"), so a test that checks a whole error text takes
// the part that belongs to the system from here.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide.h"
#endif

namespace vmwp::testutil {

// A pipe name that does not exist.
inline std::string PipeNotFoundText() {
#ifdef _WIN32
  return platform::win::ErrorText(ERROR_FILE_NOT_FOUND);
#else
  return "no such file or directory";
#endif
}

// A pipe name that another listener holds.
inline std::string PipeAccessDeniedText() {
#ifdef _WIN32
  return platform::win::ErrorText(ERROR_ACCESS_DENIED);
#else
  return "permission denied";
#endif
}

}  // namespace vmwp::testutil
