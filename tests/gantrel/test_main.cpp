// The gate tests' main. A gate served in this process (on a fake clock) keeps its threads, and
// its timer thread sweeps every 20 ms, until the process is gone: the process leaves without
// running static destructors under them, which a sweep or a closing connection could meet half
// torn down.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(code);
}
