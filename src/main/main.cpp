#include "common/folders.h"
#include "main/dispatch.h"
#include "main/start_mask.h"

int main(int argc, char** argv) {
  pellora::entry::restore_start_signal_mask();
  // The program's own path is fixed before anything can rename the running file.
  (void)pellora::state::current_exe_path();
  pellora::entry::dispatch_start_role(argc, argv);
}
