#pragma once
// What a new session runs, and where its end is reported.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/model/channel.h"
#include "platform/pty.h"
#include "platform/unique_fd.h"

namespace pellora::sessions {

class KeeperClient;

// A session's command: the program and its arguments, an optional working folder, and the variables
// it gets on top of the host's own environment.
struct SessionCommand {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
};

// The command's whole environment: this process's environment with the command's variables on top,
// in name order. The program's own variables and the host's PWD, OLDPWD and _ are not passed on;
// pairs whose name or value is not valid UTF-8 are left out.
std::vector<std::pair<std::string, std::string>> session_command_environment(
    const SessionCommand& command);

// A keeper session's end as its link reports it: the code, and how many output bytes the link had
// routed to the session by then. The keeper sends a session's output before its end on the one
// ordered link, so all of those bytes come before the end.
struct HostedEnd {
  std::uint32_t code = 0;
  std::uint64_t output_bytes = 0;
};

// Where a session's exit code comes from: the exit channel of a keeper session (with its client,
// which says whether the host is handing off), or the child process of a local console.
struct HostedExit {
  Receiver<HostedEnd> exit;
  std::shared_ptr<KeeperClient> client;
};
struct LocalExit {
  platform::PtyProcess process;
};
// A console handed over by `pellora --terminal-exec` and kept by the host: its starter reports the
// code on the conversation; when the conversation ends without it, 0 once the process has ended.
struct HandoffExit {
  std::shared_ptr<platform::UniqueFd> conversation;
  platform::PtyProcess process;
};
using ExitSource = std::variant<std::monostate, HostedExit, LocalExit, HandoffExit>;

}  // namespace pellora::sessions
