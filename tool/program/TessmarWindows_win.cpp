#include "TessmarWindows.h"

#include <iostream>

// The Windows build has batch mode only so far; its windows are a later step.
int RunToolWindows(int, char*[]) {
  std::cerr << "tessmar: the configuration windows are not built for Windows yet; use batch mode "
               "(tessmar --batch, see tessmar --help)\n";
  return 1;
}
