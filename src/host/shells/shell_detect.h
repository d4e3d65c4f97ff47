#pragma once
// The shells this computer offers for new sessions: the user's login shell first, then the common
// shells listed in /etc/shells, then PowerShell when it is on PATH.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pellora::sessions {

// A launcher runs one command in a detected shell, then leaves that shell at its prompt.
struct ShellProfileLauncher {
  std::string command;   // the command line the launcher runs
  std::string shell_id;  // the id of the detected shell it runs in
};

// One entry of the shell list. For a detected shell the id is the program's name ("bash", "zsh"...);
// a launcher profile carries the launcher's id and name with its shell's executable and args.
struct ShellProfile {
  std::string id;
  std::string name;
  std::string executable;  // a full path, or a bare name the start resolves on PATH
  std::vector<std::string> args;
  std::optional<ShellProfileLauncher> launcher;

  // The kind every launch decision goes by: the id, or for a launcher the id of its shell.
  const std::string& kind() const { return launcher ? launcher->shell_id : id; }
};

// Where detection looks. The defaults read the real system; tests hand in fixtures.
struct ShellDetectSources {
  std::optional<std::string> passwd_shell;  // the login shell from the user's passwd entry
  std::optional<std::string> shell_env;     // $SHELL, used when passwd gives nothing
  std::filesystem::path etc_shells = "/etc/shells";
  std::optional<std::string> path_env;  // $PATH, for pwsh
};

// The real system: the passwd entry of this process's uid, $SHELL, /etc/shells and $PATH.
ShellDetectSources shell_detect_sources_default();

// The shell field of `uid`'s line in a passwd-format file; nothing when there is no such line, the
// field is empty or the file cannot be read.
std::optional<std::string> login_shell_from_passwd(const std::filesystem::path& passwd_file, uid_t uid);

// The display name of a shell id: Bash, Zsh, fish, Dash, sh, Nushell, PowerShell; else the id itself.
std::string shell_display_name(std::string_view id);

// The detected shells, in order: the login shell (an executable regular file that is not nologin or
// false), then the first executable /etc/shells entry named bash, zsh, fish, dash, sh and nu, then
// pwsh when it is on PATH. One profile per id. Never fails: a shell that is not found is left out.
std::vector<ShellProfile> shells_detect(const ShellDetectSources& sources);
std::vector<ShellProfile> shells_detect();

// Whether a regular file with an execute bit named `name` sits in one of the folders of `path_value`
// (a PATH value; empty entries are skipped). Nothing gives false.
bool program_on_path(std::string_view name, const std::optional<std::string>& path_value);
// The same on this process's PATH.
bool program_on_path(std::string_view name);

}  // namespace pellora::sessions
