/*
 * Turns the command line into AppArgs and carries a relaunch from one process to the next. The old
 * process builds the new one's arguments and writes reopen.json; the new one parses the arguments,
 * waits for the old pid to end and takes the file. Arguments or file contents that do not parse
 * give an absent value, not an error. Hosts are started here too, in a clean environment unless
 * told to keep this one.
 */
#include "app/app_startup.h"

#include <unistd.h>

#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/clean_environment.h"
#include "common/debug_log.h"
#include "common/folders.h"
#include "common/paths.h"
#include "common/process_identity.h"
#include "platform/process.h"
#include "wire/strict_json.h"

namespace pellora::app {

namespace fs = std::filesystem;
namespace sj = wire::strict_json;

std::optional<std::uint32_t> parse_relaunch_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The range is checked after each digit, so value stays below 2^32 and the next step cannot
    // overflow 64 bits: "4294967295" is taken, "4294967296" is not.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

AppArgs parse_app_args(const std::vector<std::string>& args) {
  AppArgs out;
  bool focus_seen = false;
  bool from_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == kArgFocusSession && !focus_seen && has_value) {
      focus_seen = true;
      out.focus_session = args[i + 1];
    } else if (arg == kArgRelaunchedFrom && !from_seen && has_value) {
      // The flag is used up even when its pid is invalid: "--relaunched-from x --relaunched-from
      // 12" gives none.
      from_seen = true;
      out.relaunched_from = parse_relaunch_pid(args[i + 1]);
    } else if (arg == kArgRelaunchedForHost) {
      out.relaunched_for_host = true;
    } else if (arg == state::kArgKeepEnvironment) {
      out.keep_environment = true;
    }
  }
  return out;
}

void wait_for_replaced_process(const AppArgs& args) {
  if (!args.relaunched_from) return;
  // A number above 2147483647 turns negative in this cast and is caught by the test below.
  const auto pid = static_cast<pid_t>(*args.relaunched_from);
  // Pid 0 and pids beyond what the kernel hands out name no process to wait for.
  if (pid <= 0) return;
  (void)platform::process_wait_exit(pid, kRelaunchedFromWait);
}

std::vector<std::string> relaunch_arguments(pid_t self, bool for_host, bool keep_environment) {
  std::vector<std::string> out{kArgRelaunchedFrom, std::to_string(self)};
  if (for_host) out.emplace_back(kArgRelaunchedForHost);
  if (keep_environment) out.emplace_back(state::kArgKeepEnvironment);
  return out;
}

std::optional<fs::path> reopen_file_path() {
  auto dir = state::profile_local_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "reopen.json";
}

std::string reopen_file_text(std::int64_t written_at_ms, const std::vector<wire::ReopenWindow>& windows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& w : windows) {
    nlohmann::ordered_json entry;
    entry["projectId"] = w.project_id;
    entry["focused"] = w.focused;
    list.push_back(std::move(entry));
  }
  // An ordered document, because a plain json object sorts its keys and would put "windows" before
  // "writtenAtMs".
  nlohmann::ordered_json doc;
  doc["writtenAtMs"] = written_at_ms;
  doc["windows"] = std::move(list);
  return doc.dump();
}

Status<> write_reopen_file(const fs::path& path, std::string_view text) { return state::durable_write(path, text); }

// With now_ms at 1,000,000 a file written at 880,000 is still used, and one written at 879,999 is
// not.
std::vector<wire::ReopenWindow> take_reopen_windows(const std::optional<fs::path>& path, std::int64_t now_ms) {
  if (!path) return {};
  auto text = state::read_whole_file(*path);
  std::error_code ec;
  fs::remove(*path, ec);  // used at most once, read or not
  if (!text || !*text) return {};
  auto doc = sj::parse(**text);
  if (!doc) return {};
  const auto root = doc->root();
  if (!root.is_object()) return {};
  std::int64_t written_at = 0;
  std::vector<wire::ReopenWindow> windows;
  if (!sj::read_fields(root, {sj::required("writtenAtMs", written_at), sj::required("windows", windows)})) {
    return {};
  }
  // Compared without a subtraction that a far-off writtenAtMs could overflow.
  if (written_at < now_ms - kReopenFreshMs) return {};
  return windows;
}

Expected<pid_t> launch_host_for_app(const fs::path& program, bool replace, bool keep_environment) {
  state::ProcessCommand command;
  command.argv.push_back(program.string());
  if (replace) command.argv.emplace_back("--replace");
  command.argv.emplace_back("--host");
  if (keep_environment) {
    command.argv.emplace_back(state::kArgKeepEnvironment);
  } else if (auto clean = state::command_use_default_environment(command); clean) {
    command.argv.emplace_back(state::kArgEnvironmentCleaned);
  } else {
    // Drops what the failed attempt may have set, so the host gets this process's environment, and
    // no flag tells it that its environment was cleaned.
    command.env.reset();
    state::debug_log_echo("client", fmt::format("starting the host in this environment: no clean one ({})",
                                                clean.error()));
  }
  // A bare program name has no parent folder, and cwd is then left as it was.
  if (program.has_parent_path()) command.cwd = program.parent_path().string();
  auto pid = state::spawn_detached(command, "the host");
  if (!pid) return unexpected(std::move(pid).error());
  state::debug_log_echo("client", fmt::format("started the host pid={} from {} (replace: {})", *pid,
                                              state::path_text(program), replace));
  return *pid;
}

}  // namespace pellora::app
