#include <cstdio>
#include <string>
#include <vector>

#include "main/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return pellora::entry::run(args, stdout, stderr);
}
