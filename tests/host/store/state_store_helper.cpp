// state_store_helper load STATE_PATH KEY_FILE   loads the state file; exit 0, or 2 with the error text
#include <cstdio>
#include <cstring>

#include "host/store/state_store.h"

int main(int argc, char** argv) {
  using namespace pellora::state;
  if (argc == 4 && std::strcmp(argv[1], "load") == 0) {
    StoreOptions options;
    options.key_file = argv[3];
    auto store = store_load_state(argv[2], options);
    if (!store) {
      std::fputs(store.error().c_str(), stdout);
      return 2;
    }
    return 0;
  }
  std::fputs("usage: state_store_helper load STATE_PATH KEY_FILE\n", stderr);
  return 64;
}
