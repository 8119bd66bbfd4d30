// The Windows unit tests' entry point. After the run the process ends at
// once: threads the tests leave running (the process-wide log writer,
// detached helpers) can be stopped inside the threads runtime's locks, and
// the ordinary exit's clean-up then waits for those locks for ever.
#include <gtest/gtest.h>

#include "platform/windows/win.h"

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(rc));
  return rc;
}
