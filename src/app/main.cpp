#include <cstdio>
#include <cstdlib>

#include "app/app.h"

int main(int argc, char** argv) {
  int code = vmwp::app::Main(argc, argv);
  // Tasks of the components are not joined at exit: they end with the process.
  std::fflush(nullptr);
  std::_Exit(code);
}
