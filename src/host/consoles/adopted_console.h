#pragma once
// A console that another process started and handed to the host: its title and folder as the
// starter gave them, the console's master end, the program's pidfd, and the conversation with the
// starter (which reports the program's exit code on it).

#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace pellora::sessions {

struct AdoptedConsole {
  std::string title;
  std::optional<std::string> cwd;
  platform::UniqueFd master;
  platform::UniqueFd pidfd;
  platform::UniqueFd conversation;
};

}  // namespace pellora::sessions
