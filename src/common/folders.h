#pragma once
// Where the program keeps its files, the environment variables that redirect them and the service
// endpoints, the build number and the program's own executables. Every function reads the
// environment and the system when it is called; nothing is cached, nothing logs, and nothing fails
// but an endpoint that neither a variable nor the build gives (it is not configured).
//
// Folders (all named "pellora"):
//   app data (the state file):  $PELLORA_DATA_DIR as given, else $XDG_CONFIG_HOME/pellora (when that
//                               is absolute), else ~/.config/pellora
//   local data (keeper copies): $XDG_DATA_HOME/pellora (when absolute), else ~/.local/share/pellora
//   logs:                       $XDG_STATE_HOME/pellora/logs (when absolute), else
//                               ~/.local/state/pellora/logs

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace pellora::state {

// ---- names and built-in values ----

// The folder name under every data folder.
inline constexpr const char* kAppFolderName = "pellora";
// The word that names this platform's update files.
inline constexpr const char* kPlatformWord = "linux-x64";
// The program's own executables.
inline constexpr const char* kMainProgramName = "pellora";
inline constexpr const char* kGateProgramName = "gantrel";
inline constexpr const char* kOverlayProgramName = "lumbrel";
// The folder beside the executable that may hold the two other programs.
inline constexpr const char* kResourcesFolderName = "resources";
// Paths appended to the endpoints.
inline constexpr const char* kAccountPath = "/api/account";
inline constexpr const char* kManifestFileName = "latest.json";

// The environment variables read here.
inline constexpr const char* kEnvDataDir = "PELLORA_DATA_DIR";
inline constexpr const char* kEnvAccountUrl = "PELLORA_ACCOUNT_URL";
inline constexpr const char* kEnvControlUrl = "PELLORA_CONTROL_URL";
inline constexpr const char* kEnvUpdateUrl = "PELLORA_UPDATE_URL";
inline constexpr const char* kEnvGantrelBin = "PELLORA_GANTREL_BIN";
inline constexpr const char* kEnvGantrelDir = "PELLORA_GANTREL_DIR";
inline constexpr const char* kEnvLumbrelBin = "PELLORA_LUMBREL_BIN";
inline constexpr const char* kEnvLumbrelDir = "PELLORA_LUMBREL_DIR";

// The built-in service origin (account and push service) and update base: configuration of the
// build (CMake cache variables PELLORA_SERVICE_ORIGIN and PELLORA_UPDATE_BASE), empty unless the
// build sets them.
std::string_view builtin_service_origin();
std::string_view builtin_update_base();

// ---- folders ----

// The user's config and data folders themselves: an absolute XDG_CONFIG_HOME / XDG_DATA_HOME, else
// HOME + ".config" / ".local/share"; none when neither exists.
std::optional<std::filesystem::path> xdg_config_home();
std::optional<std::filesystem::path> xdg_data_home();

// $PELLORA_DATA_DIR whenever it is present (unchanged: a relative value stays relative to the
// working folder, an empty one is an empty path); else the config folder + "pellora"; none when
// neither an absolute XDG_CONFIG_HOME nor a non-empty HOME exists.
std::optional<std::filesystem::path> app_data_dir();

// The local data folder + "pellora" (no override variable); none without an absolute XDG_DATA_HOME
// or a non-empty HOME. The one answer for every local file of the program (keeper copies included).
std::optional<std::filesystem::path> profile_local_data_dir();

// The given state folder + "pellora" + "logs".
std::filesystem::path headless_log_dir(const std::filesystem::path& state_home);

// $XDG_STATE_HOME (when absolute) or ~/.local/state, then "pellora/logs"; none without either.
std::optional<std::filesystem::path> headless_log_dir();

// ---- endpoints ----

// What the readers of the endpoints answer when neither a variable nor the build gives one: they
// contact nothing.
inline constexpr std::string_view kAccountServiceNotConfigured =
    "the account service is not configured in this build";
inline constexpr std::string_view kUpdatesNotConfigured = "updates are not configured in this build";

// PELLORA_ACCOUNT_URL trimmed of spaces and trailing "/" when set; else (PELLORA_CONTROL_URL trimmed
// the same way when set, else the built-in origin) + "/api/account". A URL variable counts as set
// when present, valid UTF-8 and not blank after trimming spaces. Without any of the three (the
// built-in origin is empty unless the build sets one): kAccountServiceNotConfigured.
Expected<std::string> account_service_url();
// The same with `builtin_origin` in place of the build's.
Expected<std::string> account_service_url(std::string_view builtin_origin);

// PELLORA_UPDATE_URL unchanged (not trimmed) when set; else "{update base}/linux-x64/latest.json";
// kUpdatesNotConfigured when the variable is unset and the build has no update base.
Expected<std::string> update_manifest_url();
// The same with `builtin_base` in place of the build's.
Expected<std::string> update_manifest_url(std::string_view builtin_base);

// ---- build ----

// The 14-digit build stamp (UTC year, month, day, hour, minute, second) compiled into the program.
std::string_view build_stamp();

// The stamp trimmed and read as a decimal number (an optional leading "+" allowed); none when empty
// or not a number.
std::optional<std::uint64_t> build_number_parse(std::string_view stamp);

// build_number_parse(build_stamp()).
std::optional<std::uint64_t> build_number();

// "{version} (build {build})" when the available build carries a build number and its version
// equals the current one; else the available version alone.
std::string format_version_with_build(std::string_view available_version,
                                      std::optional<std::uint64_t> available_build,
                                      std::string_view current_version);

// ---- the program's own executables ----

// The path this program was started as: /proc/self/exe as it read at the first call (main calls
// this at start), kept for the life of the process so that a file renamed by an update does not
// change it; none when it could not be read then.
std::optional<std::filesystem::path> current_exe_path();

// Where a companion program is: the path in `bin_var` when present; else the folder in `dir_var`
// joined with the program name; else the program beside this executable, or in the "resources"
// folder beside it when only that one exists. Without a known executable: the bare program name.
std::filesystem::path locate_sidecar_binary(std::string_view program, const char* bin_var,
                                            const char* dir_var);

// This executable, the gate program and the overlay node program, in this order, keeping only
// those that exist as regular files.
std::vector<std::filesystem::path> own_program_paths();

}  // namespace pellora::state
