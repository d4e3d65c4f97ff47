// state_mutations_helper upsert STATE_PATH KEY_FILE ID FOLDER
//   loads the state file (its closing save included) and saves one more project at the end of the
//   order; exit 0, or 2 with the error text on standard output.
#include <cstdio>
#include <cstring>

#include "host/store/state_mutations.h"

int main(int argc, char** argv) {
  using namespace pellora::state;
  if (argc == 6 && std::strcmp(argv[1], "upsert") == 0) {
    StoreOptions options;
    options.key_file = argv[3];
    auto store = store_load_state(argv[2], options);
    if (!store) {
      std::fputs(store.error().c_str(), stdout);
      return 2;
    }
    auto order = store->state.project_order;
    order.emplace_back(argv[4]);
    auto saved = store_upsert_project(*store, Project{argv[4], "P", argv[5], true, std::nullopt, false}, order);
    if (!saved) {
      std::fputs(saved.error().c_str(), stdout);
      return 2;
    }
    return 0;
  }
  std::fputs("usage: state_mutations_helper upsert STATE_PATH KEY_FILE ID FOLDER\n", stderr);
  return 64;
}
