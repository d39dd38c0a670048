#include <cstdio>
#include <cstdlib>

#include "app/app.h"

int main(int argc, char** argv) {
  int code = vmwp::app::Main(argc, argv);
  // The run has stopped its components; a stop that overran its limit is left unfinished, so
  // the process ends here without running static destructors under it.
  std::fflush(nullptr);
  std::_Exit(code);
}
