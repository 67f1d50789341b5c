#pragma once

// What the hosting suites cannot do on Windows. There the service framework
// and installation talk to the system's own service control manager, which
// only starts a program it has registered itself: a test program cannot be
// the service, and registering test services would change the test run's
// Wine prefix for everybody. Those paths are covered from end to end by the
// tests in tests/windows instead.

#include <gtest/gtest.h>

#ifdef _WIN32
#define KELVANE_SKIP_WITHOUT_OWN_SERVICE_MANAGER()                                                      \
  GTEST_SKIP() << "Windows: the service runs only when the service control manager starts it, and " \
                  "installing would register a service in the shared prefix (tests/windows covers both)"
#else
#define KELVANE_SKIP_WITHOUT_OWN_SERVICE_MANAGER() static_cast<void>(0)
#endif
