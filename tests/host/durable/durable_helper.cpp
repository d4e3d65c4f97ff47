// durable_helper read PATH        prints the content; exit 0, 3 when missing, 2 with the error text
// durable_helper write PATH TEXT  one durable write; exit 0, or 2 with the error text
#include <cstdio>
#include <cstring>
#include <string>

#include "common/atomic_file.h"

int main(int argc, char** argv) {
  using namespace pellora::state;
  if (argc == 3 && std::strcmp(argv[1], "read") == 0) {
    auto got = read_whole_file(argv[2]);
    if (!got) {
      std::fputs(got.error().c_str(), stdout);
      return 2;
    }
    if (!*got) return 3;
    std::fwrite((*got)->data(), 1, (*got)->size(), stdout);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
    auto done = durable_write(argv[2], argv[3]);
    if (!done) {
      std::fputs(done.error().c_str(), stdout);
      return 2;
    }
    return 0;
  }
  std::fputs("usage: durable_helper read PATH | write PATH TEXT\n", stderr);
  return 64;
}
