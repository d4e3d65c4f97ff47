// The host tests' entry. Besides running the tests it stands in for a host started by
// launch_host_process: with "--host" among its arguments it writes them, one a line, to "host-args"
// in PELLORA_DATA_DIR (whole: written beside it and renamed into place) and exits. Started again by a terminal keeper as its app, it does nothing.

#include <cstdio>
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
    const std::string path = std::string(dir) + "/host-args";
    {
      std::ofstream out(path + ".partial");
      for (int j = 1; j < argc; ++j) out << argv[j] << '\n';
      if (!out.flush()) return 2;
    }
    return std::rename((path + ".partial").c_str(), path.c_str()) == 0 ? 0 : 2;
  }
  return pellora::test_support::run_tests_unless_relaunched(argc, argv);
}
