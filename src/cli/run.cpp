#include "cli/run.h"

#include <cstdio>

namespace cli {

int Run(int argc, char** argv) {
  (void)argv;
  if (argc < 2) return 2;
  std::fputs("0.1.0\n", stdout);
  return 0;
}

}  // namespace cli
