// The host tests' entry. Besides running the tests it stands in for a host started by
// launch_host_process: with "--host" among its arguments it writes them, one a line, to "host-args"
// in PELLORA_DATA_DIR and exits. Started again by a terminal keeper as its app, it does nothing.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "relaunch_guard.h"

int main(int argc, char** argv) {
  // A launched host carries "--environment-cleaned" too: this test comes before the guard's.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--host") != 0) continue;
    const char* dir = std::getenv("PELLORA_DATA_DIR");
    if (dir == nullptr) return 2;
    std::ofstream out(std::string(dir) + "/host-args");
    for (int j = 1; j < argc; ++j) out << argv[j] << '\n';
    return 0;
  }
  return pellora::test_support::run_tests_unless_relaunched(argc, argv);
}
