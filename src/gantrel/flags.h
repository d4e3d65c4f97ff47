#pragma once
// The command line: thirteen flags, one or two dashes, values after a blank or "=", switches also
// "=true"/"=false". Parsing stops at the first argument that is not a flag.

#include <optional>
#include <string>
#include <vector>

namespace pellora::gantrel {

struct Flags {
  std::string state_dir;
  bool exit_with_parent = false;
  std::string proxy_listen;
  bool gate = false;
  std::string lan_listen;
  std::string overlay_listen = "127.0.0.1:0";
  std::string app_address;
  bool client = false;
  std::string identity;
  bool identity_stdin = false;
  std::string keys;
  std::string host_key;
  std::string ssh_user;
};

struct FlagsParse {
  Flags flags;
  // Set when the process must end now: 0 after "-h"/"-help", 2 after a bad flag or value.
  std::optional<int> exit_code;
  // What to print on standard error with that end (the problem, then the usage).
  std::string message;
};

// `args` are the arguments after the program name.
FlagsParse parse_flags(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace pellora::gantrel
