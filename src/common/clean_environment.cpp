/*
 * Builds the environment for programs started detached: the user's defaults, from the systemd user
 * manager or from the passwd entry, with the caller's own variables laid over them.
 * command_use_default_environment runs the chain: it snapshots the process environment, has
 * user_default_environment pick the source, merges the two and stores the result in the command.
 * spawn_detached only turns that block into texts, so where a clean environment is wanted the
 * other call has to come first. Nothing is cached; environ is read afresh, so no other thread may
 * change it meanwhile.
 */
#include "common/clean_environment.h"

#include <gio/gio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "platform/detached_start.h"

extern char** environ;

namespace pellora::state {

namespace {

// Every variable the programs read (`pellora` in each role, `gantrel`, `lumbrel`), and a few that
// only clean environments carry. Sessions and remote shells never see one; a restart in a clean
// environment keeps them all.
constexpr std::array<std::string_view, 21> kOwnVariables = {
    "PELLORA_APP_EXE",         "PELLORA_GANTREL_DIR",     "PELLORA_GANTREL_BIN",
    "PELLORA_LUMBREL_DIR",     "PELLORA_LUMBREL_BIN",     "PELLORA_CRASH_REPORTS",
    "PELLORA_SYNC_DEBUG",      "PELLORA_DATA_DIR",        "PELLORA_GATE_STATE_DIR",
    "PELLORA_OVERLAY_STATE_DIR", "PELLORA_DISABLE_OVERLAY", "PELLORA_ACCOUNT_URL",
    "PELLORA_CONTROL_URL",     "PELLORA_UPDATE_URL",      "PELLORA_LIVE_HOST_ID",
    "PELLORA_LIVE_HOST_SECRET", "PELLORA_OVERLAY_RELAY_ONLY", "PELLORA_DNS_SERVERS",
    "PELLORA_LATENCY_TRACE",   "PELLORA_GATE_SECRET",     "PELLORA_RELAY_TOKEN"};

// The knobs of the test-only builds all begin so; the shipped programs name none of them.
constexpr std::string_view kTestVariablePrefix = "PELLORA_TEST_";

constexpr std::array<std::string_view, 7> kSessionVariables = {
    "DISPLAY",   "WAYLAND_DISPLAY",          "XAUTHORITY",       "XDG_RUNTIME_DIR",
    "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"};

// The value may be empty or hold further equal signs: "A=b=c" gives A and "b=c".
std::optional<EnvEntry> parse_entry(std::string_view text) {
  std::size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return EnvEntry{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

// Takes over the error and frees it, so the message is copied out first; null gives "unknown
// error".
std::string gerror_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The LANG line of a locale file such as /etc/default/locale ("LANG=C.UTF-8", possibly quoted).
std::optional<std::string> locale_file_lang(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    std::string_view text = line;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.rfind("export ", 0) == 0) text.remove_prefix(7);
    // The equal sign in the prefix keeps LANGUAGE= out, and a commented line does not match
    // either. The loop runs on after a hit, so the last non-empty LANG wins.
    if (text.rfind("LANG=", 0) != 0) continue;
    text.remove_prefix(5);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
      text.remove_suffix(1);
    }
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front()) {
      text = text.substr(1, text.size() - 2);
    }
    if (!text.empty()) found = std::string(text);
  }
  return found;
}

// Waits on a private main context for an asynchronous connection, cancelling it at the deadline.
struct ConnectJob {
  GDBusConnection* connection = nullptr;
  GError* error = nullptr;
  bool done = false;
};

// Runs on success, failure and cancellation alike, and done ends the wait loop in each case. The
// job lies on the waiting function's stack, so that function must not return before this has run.
void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<ConnectJob*>(data);
  job->connection = g_dbus_connection_new_for_address_finish(result, &job->error);
  job->done = true;
}

gboolean on_deadline(gpointer data) {
  // Cancelling does not end the wait itself; it makes the pending connection finish with an error,
  // which then reaches on_connected.
  g_cancellable_cancel(static_cast<GCancellable*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

bool is_own_env_var(std::string_view name) {
  for (std::string_view own : kOwnVariables) {
    if (own == name) return true;
  }
  // The strict comparison leaves out the bare prefix: "PELLORA_TEST_" is not an own variable,
  // "PELLORA_TEST_X" is.
  return name.size() > kTestVariablePrefix.size() && name.starts_with(kTestVariablePrefix);
}

EnvBlock env_block_parse(std::span<const std::string> entries) {
  EnvBlock block;
  for (const auto& text : entries) {
    if (auto entry = parse_entry(text)) block.push_back(std::move(*entry));
  }
  return block;
}

EnvBlock current_environment() {
  EnvBlock block;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (auto entry = parse_entry(*e)) block.push_back(std::move(*entry));
  }
  return block;
}

std::vector<std::string> env_block_strings(const EnvBlock& block) {
  std::vector<std::string> out;
  out.reserve(block.size());
  for (const auto& entry : block) out.push_back(entry.name + "=" + entry.value);
  return out;
}

std::optional<std::string> env_block_get(const EnvBlock& block, std::string_view name) {
  for (const auto& entry : block) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

// An address may list several entries, so "autolaunch:" is looked for anywhere in it and drops the
// whole text in favour of the socket.
std::optional<std::string> user_bus_address(const EnvBlock& env) {
  // "autolaunch:" would start a bus of its own; such an address is passed over.
  if (auto address = env_block_get(env, "DBUS_SESSION_BUS_ADDRESS");
      address && !address->empty() && address->find("autolaunch:") == std::string::npos) {
    return address;
  }
  auto runtime = env_block_get(env, "XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty() || runtime->front() != '/') return std::nullopt;
  std::string socket = *runtime + "/bus";
  struct stat st{};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  // Characters with a meaning in D-Bus addresses, such as a comma, have to be escaped;
  // /run/user/1000/bus needs none and gives unix:path=/run/user/1000/bus.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = fmt::format("unix:path={}", escaped);
  g_free(escaped);
  return address;
}

Expected<EnvBlock> systemd_user_environment(const std::string& address,
                                            std::chrono::milliseconds timeout) {
  // Connecting and asking share one budget, kept in microseconds: of 2000 ms, a connection that
  // took 500 leaves about 1500 for the call.
  const gint64 deadline = g_get_monotonic_time() + timeout.count() * 1000;

  GMainContext* context = g_main_context_new();
  // GIO delivers an asynchronous result to the context that was the thread's default when the
  // operation began, so the push has to precede the connect. A private context keeps the caller's
  // other sources from running inside this wait.
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(timer, on_deadline, cancellable, nullptr);
  g_source_attach(timer, context);

  ConnectJob job;
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, on_connected, &job);
  while (!job.done) g_main_context_iteration(context, TRUE);

  // The timer holds a bare pointer to the cancellable, so it goes first.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  if (job.connection == nullptr) {
    return unexpected(fmt::format("the user bus could not be reached: {}", gerror_text(job.error)));
  }

  // Raised to at least 1 in the call: a spent budget could give -1, which GDBus reads as its own
  // default timeout.
  const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      job.connection, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.systemd1.Manager", "Environment"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<gint>(left_ms > 1 ? left_ms : 1), nullptr, &error);
  g_object_unref(job.connection);
  if (reply == nullptr) {
    return unexpected(
        fmt::format("the systemd user manager did not answer: {}", gerror_text(error)));
  }

  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  // Properties.Get can return a variant of any type, and the iteration below is valid only for an
  // array of strings.
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
    g_variant_unref(value);
    return unexpected("the systemd user manager's environment is not a list of texts");
  }
  EnvBlock block;
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  const gchar* text = nullptr;
  // "&s" lends a pointer into value without copying; parse_entry makes the copies, and value is
  // released only after the loop.
  while (g_variant_iter_next(&iter, "&s", &text)) {
    if (auto entry = parse_entry(text)) block.push_back(std::move(*entry));
  }
  g_variant_unref(value);
  return block;
}

std::span<const std::string_view> session_variable_names() { return kSessionVariables; }

Expected<EnvBlock> fallback_environment(const EnvBlock& current, uid_t uid,
                                        const std::string& locale_file) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report, hence the 16384 start. The loop doubles on
  // ERANGE up to 1 MiB, six times from 16384, and then gives up with found still null.
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  struct passwd pw{};
  struct passwd* found = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return unexpected(fmt::format("no passwd entry for uid {}", uid));

  EnvBlock block;
  // The pw fields point into buf, so it must stay alive and unresized until they are copied here.
  block.push_back({"HOME", pw.pw_dir != nullptr ? pw.pw_dir : ""});
  block.push_back({"SHELL", pw.pw_shell != nullptr ? pw.pw_shell : ""});
  block.push_back({"USER", pw.pw_name != nullptr ? pw.pw_name : ""});
  block.push_back({"LOGNAME", pw.pw_name != nullptr ? pw.pw_name : ""});
  block.push_back({"PATH", kFallbackPath});
  std::optional<std::string> lang = locale_file_lang(locale_file);
  if (!lang) lang = env_block_get(current, "LANG");
  if (lang) block.push_back({"LANG", *lang});
  for (std::string_view name : kSessionVariables) {
    if (auto value = env_block_get(current, name)) block.push_back({std::string(name), *value});
  }
  return block;
}

Expected<EnvBlock> user_default_environment(const EnvBlock& current) {
  if (auto address = user_bus_address(current)) {
    auto from_manager = systemd_user_environment(*address, std::chrono::seconds(2));
    // A manager that fails is only logged; the caller sees an error only if the fallback fails
    // too.
    if (from_manager) return from_manager;
    debug_log("clean-start", fmt::format("no environment from the systemd user manager ({}); "
                                         "using the fallback",
                                         from_manager.error()));
  }
  return fallback_environment(current, ::getuid());
}

EnvBlock environment_with_own_variables(const EnvBlock& defaults, const EnvBlock& current) {
  EnvBlock own;
  for (const auto& entry : current) {
    if (is_own_env_var(entry.name)) own.push_back(entry);
  }
  EnvBlock out;
  for (const auto& entry : defaults) {
    if (entry.name.empty()) continue;
    bool replaced = false;
    // With defaults A=1, PELLORA_DATA_DIR=/x and a caller holding PELLORA_DATA_DIR=/y, the result
    // is A=1, PELLORA_DATA_DIR=/y. An own variable present only in the defaults stays.
    for (const auto& mine : own) replaced = replaced || mine.name == entry.name;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

Status<> command_use_default_environment(ProcessCommand& command) {
  EnvBlock current = current_environment();
  auto defaults = user_default_environment(current);
  // On failure command.env is left as it was.
  if (!defaults) return unexpected(defaults.error());
  command.env = environment_with_own_variables(*defaults, current);
  return Ok{};
}

Expected<pid_t> spawn_detached(const ProcessCommand& command, std::string_view description) {
  std::optional<std::vector<std::string>> env;
  // No block and an empty block stay distinct: the first leaves env unset, the second passes an
  // empty list.
  if (command.env) env = env_block_strings(*command.env);
  auto pid = platform::spawn_detached(command.argv, env, command.cwd);
  if (!pid) {
    debug_log("spawn", fmt::format("could not start {}: {}", description, pid.error()));
  }
  return pid;
}

}  // namespace pellora::state
