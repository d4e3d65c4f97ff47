#include "common/folders.h"
#include "main/dispatch.h"
#include "main/start_mask.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  (void)pellora::platform::standard_streams_fill();
  pellora::entry::restore_start_signal_mask();
  // The program's own path is fixed before anything can rename the running file.
  (void)pellora::state::current_exe_path();
  pellora::entry::dispatch_start_role(argc, argv);
}
