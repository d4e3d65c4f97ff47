/*
 * Builds the list of shells offered for new sessions from sources handed in as data, so the
 * detection itself never reads the environment. shell_detect_sources_default collects the passwd
 * shell, $SHELL and $PATH; shells_detect then takes the login shell, one match per common name
 * from the shells file, and pwsh from PATH. The later steps ask has_id first, so an id found
 * earlier keeps its executable. A candidate joins only after stat has confirmed it, and input that
 * cannot be read just yields fewer entries.
 */
#include "host/shells/shell_detect.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>

namespace pellora::sessions {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A regular file (after symlinks) that someone may execute.
bool executable_file(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  // Folders usually carry execute bits too, so the S_ISREG test is what keeps a folder named like
  // a shell from passing.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  // "/bin/zsh" gives "zsh"; a path that ends in a slash gives an empty name, which shells_detect
  // rejects for the login shell.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool has_id(const std::vector<ShellProfile>& shells, const std::string& id) {
  for (const auto& shell : shells) {
    if (shell.id == id) return true;
  }
  return false;
}

ShellProfile profile_for(std::string id, std::string executable) {
  ShellProfile profile;
  profile.name = shell_display_name(id);
  if (id == "pwsh") profile.args = {"-NoLogo"};
  // Moved only after the display name and the pwsh test have read id; any earlier and they would
  // see a moved-from string.
  profile.id = std::move(id);
  profile.executable = std::move(executable);
  return profile;
}

std::vector<std::string> etc_shells_entries(const fs::path& file) {
  std::vector<std::string> entries;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    auto last = line.find_last_not_of(" \t\r");
    entries.push_back(line.substr(first, last - first + 1));
  }
  return entries;
}

}  // namespace

ShellDetectSources shell_detect_sources_default() {
  ShellDetectSources sources;
  std::array<char, 16384> buf{};
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the uid has no entry, and then only a null `found` tells.
  // pw_shell points into buf, so it is copied into a string before this function returns.
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && found->pw_shell[0] != '\0') {
    sources.passwd_shell = std::string(found->pw_shell);
  }
  sources.shell_env = env_value("SHELL");
  sources.path_env = env_value("PATH");
  return sources;
}

std::optional<std::string> login_shell_from_passwd(const fs::path& passwd_file, uid_t uid) {
  std::ifstream in(passwd_file);
  std::string line;
  const std::string wanted = std::to_string(uid);
  while (std::getline(in, line)) {
    // name:password:uid:gid:gecos:home:shell
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      // Empty fields are kept, so "root:x:0:0::/root:/bin/sh" still splits into seven with the
      // shell at index 6.
      auto colon = line.find(':', start);
      fields.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (fields.size() != 7 || fields[2] != wanted) continue;
    if (fields[6].empty()) return std::nullopt;
    return fields[6];
  }
  return std::nullopt;
}

std::string shell_display_name(std::string_view id) {
  if (id == "bash") return "Bash";
  if (id == "zsh") return "Zsh";
  if (id == "fish") return "fish";
  if (id == "dash") return "Dash";
  if (id == "sh") return "sh";
  if (id == "nu") return "Nushell";
  if (id == "pwsh") return "PowerShell";
  return std::string(id);
}

std::vector<ShellProfile> shells_detect(const ShellDetectSources& sources) {
  std::vector<ShellProfile> shells;

  std::optional<std::string> login = sources.passwd_shell;
  // $SHELL steps in only when passwd gives nothing or an empty string. A passwd shell that is set
  // but fails the executable test is not replaced by it.
  if (!login || login->empty()) login = sources.shell_env;
  if (login && executable_file(*login)) {
    std::string id = base_name(*login);
    if (!id.empty() && id != "nologin" && id != "false") shells.push_back(profile_for(id, *login));
  }

  const auto entries = etc_shells_entries(sources.etc_shells);
  for (const char* id : {"bash", "zsh", "fish", "dash", "sh", "nu"}) {
    if (has_id(shells, id)) continue;
    // The id list sets the order of the result, not the file. Within one id the first executable
    // entry wins, so "/bin/bash" listed before "/usr/bin/bash" hides the second.
    for (const auto& entry : entries) {
      if (base_name(entry) == id && executable_file(entry)) {
        shells.push_back(profile_for(id, entry));
        break;
      }
    }
  }

  if (!has_id(shells, "pwsh") && program_on_path("pwsh", sources.path_env)) {
    shells.push_back(profile_for("pwsh", "pwsh"));
  }
  return shells;
}

std::vector<ShellProfile> shells_detect() { return shells_detect(shell_detect_sources_default()); }

bool program_on_path(std::string_view name, const std::optional<std::string>& path_value) {
  if (!path_value || name.empty()) return false;
  std::string_view rest = *path_value;
  for (;;) {
    auto colon = rest.find(':');
    // Without a further colon this takes all that is left, and the npos test below ends the loop
    // after that last folder.
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      std::string candidate(folder);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (executable_file(candidate)) return true;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

bool program_on_path(std::string_view name) { return program_on_path(name, env_value("PATH")); }

}  // namespace pellora::sessions
