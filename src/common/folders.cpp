/*
 * Turns environment variables, compiled-in strings and the path of the running executable into
 * folders, service addresses, a build number and program paths. Most lookups are a chain of
 * fallbacks: an override variable wins, then comes a base folder or built-in value, and the last
 * step gives nullopt, an error text or a best guess. Functions that come in pairs split the work:
 * the one without parameters fetches the value and hands it to the one that takes it as an
 * argument. The executable path is the one state kept between calls, and the companion lookup and
 * the program list build on it.
 */
#include "common/folders.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "wire/utf8.h"

#ifndef PELLORA_SERVICE_ORIGIN
#define PELLORA_SERVICE_ORIGIN ""
#endif
#ifndef PELLORA_UPDATE_BASE
#define PELLORA_UPDATE_BASE ""
#endif
#ifndef PELLORA_BUILD_STAMP
#define PELLORA_BUILD_STAMP ""
#endif

namespace pellora::state {

namespace fs = std::filesystem;

namespace {

// The view points into the process environment and is no copy, so callers turn it into a path or
// string before the variable can change. An empty variable counts as present here.
std::optional<std::string_view> env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  return std::string_view(raw);
}

// An XDG base folder: used only when absolute, as the XDG rules say.
std::optional<fs::path> xdg_base(const char* name, const char* home_relative) {
  // A relative or empty value is passed over, not reported: with XDG_CONFIG_HOME=conf and
  // HOME=/home/u the config base is /home/u/.config.
  if (auto xdg = env(name); xdg && !xdg->empty() && xdg->front() == '/') return fs::path(*xdg);
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / home_relative;
  return std::nullopt;
}

// Fixed comparisons keep the answer independent of the locale and defined for negative char
// values, which std::isspace is not.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A URL variable: present, valid text and not blank.
std::optional<std::string_view> url_var(const char* name) {
  auto v = env(name);
  if (!v || !wire::utf8_valid(*v) || trim(*v).empty()) return std::nullopt;
  // Handed back untrimmed, because the update address is used exactly as given while the account
  // addresses are trimmed by their caller.
  return v;
}

std::string trim_url(std::string_view v) {
  // Spaces must go first, or a trailing one would hide the slashes: "host/base// " becomes
  // "host/base".
  v = trim(v);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  // The error_code form does not throw, so a missing or unreachable path reads as false. Symlinks
  // are followed.
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::string_view builtin_service_origin() { return PELLORA_SERVICE_ORIGIN; }
std::string_view builtin_update_base() { return PELLORA_UPDATE_BASE; }

std::optional<fs::path> xdg_config_home() { return xdg_base("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> xdg_data_home() { return xdg_base("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> app_data_dir() {
  if (auto v = env(kEnvDataDir)) return fs::path(*v);
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / kAppFolderName;
}

std::optional<fs::path> profile_local_data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / kAppFolderName;
}

fs::path headless_log_dir(const fs::path& state_home) { return state_home / kAppFolderName / "logs"; }

std::optional<fs::path> headless_log_dir() {
  auto base = xdg_base("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return headless_log_dir(*base);
}

Expected<std::string> account_service_url(std::string_view builtin_origin) {
  // This variable names the whole endpoint, so kAccountPath is added only to the origins below.
  if (auto v = url_var(kEnvAccountUrl)) return trim_url(*v);
  std::string origin;
  if (auto v = url_var(kEnvControlUrl)) {
    origin = trim_url(*v);
  } else if (!trim(builtin_origin).empty()) {
    origin = trim_url(builtin_origin);
  } else {
    return unexpected(std::string(kAccountServiceNotConfigured));
  }
  return origin + kAccountPath;
}

Expected<std::string> account_service_url() { return account_service_url(builtin_service_origin()); }

Expected<std::string> update_manifest_url(std::string_view builtin_base) {
  if (auto v = url_var(kEnvUpdateUrl)) return std::string(*v);
  if (trim(builtin_base).empty()) return unexpected(std::string(kUpdatesNotConfigured));
  return fmt::format("{}/{}/{}", trim_url(builtin_base), kPlatformWord, kManifestFileName);
}

Expected<std::string> update_manifest_url() { return update_manifest_url(builtin_update_base()); }

std::string_view build_stamp() { return PELLORA_BUILD_STAMP; }

std::optional<std::uint64_t> build_number_parse(std::string_view stamp) {
  stamp = trim(stamp);
  if (!stamp.empty() && stamp.front() == '+') stamp.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is no number instead of 0.
  if (stamp.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : stamp) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since unsigned overflow would wrap silently. With n =
    // 1844674407370955161, digit 5 still fits and gives UINT64_MAX, while digit 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::uint64_t> build_number() { return build_number_parse(build_stamp()); }

std::string format_version_with_build(std::string_view available_version,
                                      std::optional<std::uint64_t> available_build,
                                      std::string_view current_version) {
  if (available_build && available_version == current_version) {
    return fmt::format("{} (build {})", available_version, *available_build);
  }
  return std::string(available_version);
}

std::optional<fs::path> current_exe_path() {
  // Read once, at the first call, which main makes at start: an update later renames the running
  // file to ".old" (and /proc/self/exe follows it there) while the path started from holds the new
  // build, the one a relaunch of this program must start.
  static const std::optional<fs::path> started_as = []() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // A failed read is kept as well: later calls return nullopt without trying again.
    if (ec || exe.empty()) return std::nullopt;
    return exe;
  }();
  return started_as;
}

fs::path locate_sidecar_binary(std::string_view program, const char* bin_var, const char* dir_var) {
  if (auto bin = env(bin_var)) return fs::path(*bin);
  if (auto dir = env(dir_var)) return fs::path(*dir) / program;
  auto exe = current_exe_path();
  if (!exe) return fs::path(program);
  fs::path beside = exe->parent_path() / program;
  if (is_file(beside)) return beside;
  fs::path resources = exe->parent_path() / kResourcesFolderName / program;
  if (is_file(resources)) return resources;
  // Returned even though no file was found there, so callers that need an existing program must
  // test the path themselves.
  return beside;
}

std::vector<fs::path> own_program_paths() {
  std::vector<fs::path> out;
  // The path was fixed at the first call, so the file may have been moved or removed since.
  if (auto exe = current_exe_path(); exe && is_file(*exe)) out.push_back(*exe);
  fs::path gate = locate_sidecar_binary(kGateProgramName, kEnvGantrelBin, kEnvGantrelDir);
  if (is_file(gate)) out.push_back(gate);
  fs::path overlay = locate_sidecar_binary(kOverlayProgramName, kEnvLumbrelBin, kEnvLumbrelDir);
  if (is_file(overlay)) out.push_back(overlay);
  return out;
}

}  // namespace pellora::state
