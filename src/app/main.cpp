#include <cstdio>
#include <cstdlib>

#include "app/app.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VMWP_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VMWP_LEAK_CHECK_AT_EXIT 1
#endif

#ifdef VMWP_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  int code = vmwp::app::Main(argc, argv);
  // The run has stopped its components; a stop that overran its limit is left unfinished, so
  // the process ends here without running static destructors under it.
  std::fflush(nullptr);
#ifdef VMWP_LEAK_CHECK_AT_EXIT
  // _Exit skips the leak check an AddressSanitizer build runs at exit: run it here, so that a
  // leak ends the process with the sanitizer's exit code instead of `code`.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}
