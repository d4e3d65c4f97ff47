#pragma once
// The entry of the test binaries that talk to a terminal keeper as its app.
//
// Such a test says hello with its own binary as the executable, so a keeper that sees it leave
// without a goodbye while a session lives starts that binary again, detached, with the relaunch
// flags of the hello ("--headless", "--keep-environment") and, in the user's clean environment,
// "--environment-cleaned". Run as tests, that start would be a second, unattended run of the whole
// suite on the user's real folders. A binary started like that returns at once instead.

namespace pellora::test_support {

// Whether the arguments (program path first) hold one of the switches a keeper relaunch carries and
// a test run never does: "--headless", "--keep-environment" or "--environment-cleaned".
bool started_as_keeper_relaunch(int argc, char** argv);

// 0 at once for a keeper relaunch; otherwise GoogleTest on the arguments, and its result.
int run_tests_unless_relaunched(int argc, char** argv);

}  // namespace pellora::test_support
