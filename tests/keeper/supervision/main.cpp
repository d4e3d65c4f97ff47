// The supervision tests' entry. Started again by a terminal keeper as its app, the binary records
// that start (relaunch_recorder.cpp) instead of running the tests.

#include "relaunch_guard.h"
#include "supervision_fixture.h"

int main(int argc, char** argv) {
  if (pellora::test_support::started_as_keeper_relaunch(argc, argv)) {
    return pellora::supervision_test::relaunch_recorder_main(argc, argv);
  }
  return pellora::test_support::run_tests_unless_relaunched(argc, argv);
}
