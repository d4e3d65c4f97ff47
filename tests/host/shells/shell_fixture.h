#pragma once
// A fixture user for real shells: a HOME in a temporary folder, the hook files in its local data
// folder, and the small environment a session starts from.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host/shells/shell_detect.h"
#include "host/shells/shell_hooks.h"
#include "host/shells/shell_launch.h"
#include "temp_folder.h"

namespace pellora::sessions::testing {

// The installed program named `name`, or nothing.
inline std::optional<std::string> installed_shell(const std::string& name) {
  for (const char* folder : {"/usr/bin/", "/bin/"}) {
    std::string path = folder + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// The first of `names` that is not installed, or nothing when all are: a test that runs several
// shells asks before it starts any, and skips naming the one that is missing.
inline std::optional<std::string> missing_shell(std::initializer_list<std::string> names) {
  for (const auto& name : names) {
    if (!installed_shell(name)) return name;
  }
  return std::nullopt;
}

struct ShellUser {
  explicit ShellUser(const std::string& home_name = "home") {
    home = (temp.path() / home_name).string();
    std::filesystem::create_directories(home);
    hooks_folder = std::filesystem::path(home) / ".local/share/pellora/shell-hooks";
    hooks = shell_hook_files_write(hooks_folder);
    base = {{"HOME", home},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"LANG", "C.UTF-8"},
            {"USER", "pellora-test"},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_DATA_HOME", home + "/.local/share"},
            {"XDG_CACHE_HOME", home + "/.cache"}};
  }

  void write_home_file(const std::string& rel, const std::string& text) const {
    std::filesystem::path file = std::filesystem::path(home) / rel;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // The profile of an installed shell as detection would give it.
  std::optional<ShellProfile> profile(const std::string& id) const {
    auto exe = installed_shell(id);
    if (!exe) return std::nullopt;
    ShellProfile p;
    p.id = id;
    p.name = shell_display_name(id);
    p.executable = *exe;
    return p;
  }

  ShellCommand command(const ShellProfile& p) const { return shell_launch_command(p, home, hooks, base); }

  TempFolder temp;
  std::string home;
  std::filesystem::path hooks_folder;
  ShellHookFiles hooks;
  EnvList base;
};

inline const std::string kMarksDA = "\033]133;D\007\033]133;A\007";
inline std::string folder_mark(const std::string& path) { return "\033]9;9;" + path + "\007"; }

}  // namespace pellora::sessions::testing
