/*
 * Keeps a test binary from running its suite when its arguments carry a relaunch switch.
 */
#include "relaunch_guard.h"

#include <string_view>

#include <gtest/gtest.h>

namespace pellora::test_support {

bool started_as_keeper_relaunch(int argc, char** argv) {
  // Starts at 1 to skip the program path; switches match only as whole arguments.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--headless" || arg == "--keep-environment" || arg == "--environment-cleaned") {
      return true;
    }
  }
  return false;
}

int run_tests_unless_relaunched(int argc, char** argv) {
  if (started_as_keeper_relaunch(argc, argv)) return 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace pellora::test_support
