/*
 * Gives a test its own session bus and drives python3-dbusmock processes on it. The constructor
 * makes a temporary folder, starts the daemon on a socket inside it and connects, retrying until
 * the socket answers. start_mock adds a fake and stores its bus name, which mock_call and calls
 * then use as their destination, so it has to come before them. The destructor takes things down
 * in reverse order of dependence: fakes, connection, daemon, folder.
 */
#include "private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace pellora::test_support {

namespace {

// Applies to connect and to each wait_owner separately, and is checked only between attempts: a
// NameHasOwner call begun just before 20 s may still use its own 5 s.
constexpr auto kBusDeadline = std::chrono::seconds(20);

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // putenv keeps the pointer instead of copying the string, which holds here because `env` stays
    // alive in the child until execv replaces it.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    // The fakes log every call on their standard output; the test reads the calls over the bus.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void end(pid_t pid) {
  // A failed fork leaves -1 here, as does a daemon that was never started; kill would take 0 or -1
  // as a whole group or every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

bool shell_ok(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool bus_fakes_available() {
  return shell_ok("command -v dbus-daemon") && shell_ok("/usr/bin/python3 -c 'import dbusmock'");
}

PrivateBus::PrivateBus() {
  char pattern[] = "/tmp/pellora-bus-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  address_ = "unix:path=" + dir_ + "/bus";
  daemon_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                   "--address=" + address_});
  connect();
}

PrivateBus::~PrivateBus() {
  for (auto pid : fakes_) end(pid);
  if (bus_ != nullptr) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  end(daemon_);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

bool PrivateBus::start_mock(const std::vector<std::string>& args, const std::string& name) {
  std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pid is recorded before the wait, so the destructor ends the fake even when its name never
  // appears.
  fakes_.push_back(spawn(argv, {"DBUS_SESSION_BUS_ADDRESS=" + address_}));
  return wait_owner(name);
}

bool PrivateBus::mock_call(const char* path, const char* method, GVariant* args) {
  GVariant* reply = g_dbus_connection_call_sync(bus_, owned_.c_str(), path,
                                                "org.freedesktop.DBus.Mock", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

std::vector<std::string> PrivateBus::calls(const char* path, const char* method) {
  std::vector<std::string> out;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, owned_.c_str(), path, "org.freedesktop.DBus.Mock", "GetCalls", nullptr,
      G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply == nullptr) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(tsav))", &iter);
  guint64 stamp = 0;
  const gchar* name = nullptr;
  GVariant* args = nullptr;
  // "&s" borrows the name from the reply, while "@av" hands over a new reference for each entry,
  // so the unref below must also run for calls of other methods.
  while (g_variant_iter_next(iter, "(t&s@av)", &stamp, &name, &args)) {
    if (std::string(name) == method) {
      gchar* text = g_variant_print(args, FALSE);
      out.emplace_back(text);
      g_free(text);
    }
    g_variant_unref(args);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return out;
}

void PrivateBus::connect() {
  const auto until = std::chrono::steady_clock::now() + kBusDeadline;
  while (bus_ == nullptr && std::chrono::steady_clock::now() < until) {
    // The daemon creates its socket some time after the fork, so early attempts can fail and are
    // repeated after 20 ms.
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool PrivateBus::wait_owner(const std::string& name) {
  // Kept even when the wait times out; with several fakes, mock_call and calls reach the one named
  // last.
  owned_ = name;
  const auto until = std::chrono::steady_clock::now() + kBusDeadline;
  while (bus_ != nullptr && std::chrono::steady_clock::now() < until) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    if (owned) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace pellora::test_support
