// The system theme read from a fake desktop portal on a private session bus.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "host/records/host_helpers.h"

namespace pellora::host {
namespace {

// A dbus-daemon of its own in a fresh folder; ended and cleaned up on destruction.
class PrivateBus {
 public:
  // Failures do not throw: they leave the address empty, which the test checks before it goes on.
  PrivateBus() {
    // This must be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/pellora-bus-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string listen = "--address=unix:path=" + dir_ + "/bus";
    // The child inherits the pipe across exec, so the daemon can report its address on the write
    // end given here by number.
    const std::string print = "--print-address=" + std::to_string(fds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(),
               print.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[512];
    std::string line;
    ssize_t n = 0;
    // The address may arrive in pieces, so reading goes on until a newline. The parent has closed
    // its own write end by now; if the daemon ends early, read returns 0 and the loop stops
    // instead of waiting forever.
    while (line.find('\n') == std::string::npos &&
           (n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (auto end = line.find('\n'); end != std::string::npos) address_ = line.substr(0, end);
  }
  ~PrivateBus() {
    // The check matters because kill with -1, the value of a pid that was not set, would signal
    // every process the user may signal. The daemon is waited for before its folder is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& address() const { return address_; }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

constexpr const char* kSettingsXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method></interface></node>";

// The portal's settings object, answering Read with a fixed value, served on its own thread.
class FakePortal {
 public:
  // A new GVariant is floating; sinking it gives this object a reference of its own, released in
  // the destructor.
  FakePortal(const std::string& address, GVariant* answer) : answer_(g_variant_ref_sink(answer)) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { serve(address, ready); });
    // Waits until the thread has claimed the bus name or failed, so a caller can query the portal
    // as soon as the constructor returns.
    ok_ = started.get();
  }
  ~FakePortal() {
    // Without a loop the setup failed and serve returns by itself, leaving just the join. The
    // answer is released after the join, when the thread can no longer use it.
    if (loop_ != nullptr) {
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
    g_variant_unref(answer_);
  }
  bool ok() const { return ok_; }

 private:
  void serve(const std::string& address, std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // GDBus delivers method calls to the context that was the thread's default at registration.
    // Pushing this one first makes Read run in the loop below.
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kSettingsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto* portal = static_cast<FakePortal*>(self);
          // The format wraps the answer in one variant, as Read's signature demands. Since the
          // answer is no longer floating, the reply takes its own reference and the same value can
          // serve several calls.
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", portal->answer_));
        },
        nullptr,
        nullptr,
        {}};
    bool ok = bus != nullptr && node != nullptr &&
              g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                                node->interfaces[0], &vtable, this, nullptr,
                                                nullptr) != 0;
    if (ok) {
      // The name is requested after the object is registered, so a client that sees the name also
      // finds the object. The call waits for its own reply, up to 2000 ms, and does not need the
      // loop to be running.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4U),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      ok = reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
    }
    if (ok) loop_ = g_main_loop_new(context_, FALSE);
    // Reported after loop_ is set: the constructor's thread reads that pointer later, in the
    // destructor.
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) {
      // Closing the connection makes the bus drop the portal's name, which frees it for the next
      // case's portal.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  GVariant* answer_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  bool ok_ = false;
};

// Puts DBUS_SESSION_BUS_ADDRESS in place for one scope.
class BusAddress {
 public:
  explicit BusAddress(const std::string& address) {
    // The old value is copied before setenv replaces it. The optional keeps an unset variable
    // apart from an empty one, so the destructor can restore either state.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~BusAddress() {
    if (saved_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(SystemTheme, PortalColourScheme) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  // Declared after the bus, so it is destroyed first and the variable is restored before the
  // daemon stops.
  BusAddress env(bus.address());
  // No portal on the bus yet.
  EXPECT_FALSE(system_theme_initial(1000).has_value());

  struct Case {
    const char* what;
    GVariant* answer;  // the value inside Read's variant
    std::optional<bool> dark;
  };
  // An empty result means the theme is unknown, which is different from false for light. The
  // doubly wrapped row shows that an extra variant layer around the number is opened too.
  const Case cases[] = {
      {"dark", g_variant_new_uint32(1), true},
      {"light", g_variant_new_uint32(2), false},
      {"no preference", g_variant_new_uint32(0), std::nullopt},
      {"dark, wrapped twice", g_variant_new_variant(g_variant_new_uint32(1)), true},
      {"not a number", g_variant_new_string("dark"), std::nullopt},
  };
  for (const auto& c : cases) {
    // The portal lives for one pass, so each answer is served by a fresh object under the same bus
    // name.
    FakePortal portal(bus.address(), c.answer);
    ASSERT_TRUE(portal.ok()) << c.what;
    EXPECT_EQ(system_theme_initial(2000), c.dark) << c.what;
  }
}

TEST(SystemTheme, UnknownWithoutASessionBus) {
  // Nothing listens at this path; the failed connection has to end as an unknown theme.
  BusAddress env("unix:path=/nonexistent/pellora-test-bus");
  EXPECT_FALSE(system_theme_initial(200).has_value());
}

}  // namespace
}  // namespace pellora::host
