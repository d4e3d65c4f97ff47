#pragma once
// The `lumbrel` process: flags, state folder, the id printout, the mode and the run.

namespace pellora::lumbrel {

// Returns the exit code: 0 done, 1 a start-up or run failure, 2 a usage error.
int overlay_main(int argc, char** argv);

}  // namespace pellora::lumbrel
