#pragma once
// The program's entry: flags, key operations, client identity, parent watch, state folder, mode.

namespace pellora::gantrel {

int gantrel_main(int argc, char** argv);

}  // namespace pellora::gantrel
