#pragma once
// Process entry: picks what this start of the program does from its arguments.

#include <cstdio>
#include <string>
#include <vector>

namespace pellora::entry {

// Runs the program for the given arguments (without the program name) and returns the exit code.
int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace pellora::entry
