// The main of a test binary that talks to a terminal keeper as its app: GoogleTest, unless the
// keeper started the binary again as its app (see relaunch_guard.h).

#include "relaunch_guard.h"

int main(int argc, char** argv) { return pellora::test_support::run_tests_unless_relaunched(argc, argv); }
