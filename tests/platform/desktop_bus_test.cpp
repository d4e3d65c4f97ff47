// The desktop facilities on a private session bus with python3-dbusmock fakes: notifications
// (Notify with its replacement id, markup escaping, a server that does not answer) and the
// portal's colour scheme with its change signal; GSettings' colour scheme through the keyfile
// backend, as another process writes it; the bell with no display.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bell_sound.h"
#include "platform/desktop_notifications.h"
#include "platform/system_theme.h"
#include "private_bus.h"

namespace pellora::platform {
namespace {

using test_support::bus_fakes_available;
using test_support::PrivateBus;
bool runs(const std::string& command) { return test_support::shell_ok(command); }

using namespace std::chrono_literals;
// The limit for each wait on another thread or process below. The waits return as soon as their
// condition holds, so only a failing run takes this long.
constexpr auto kDeadline = 20s;

// A macro, not a function: GTEST_SKIP returns from the function it stands in, so it has to expand
// in the test body itself to end the test.
#define REQUIRE_BUS_FAKES()                                                                 \
  if (!bus_fakes_available()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing"

// Three buses, one for each kind of server: one that takes markup, one that does not, and one that
// leaves Notify unanswered. `toast` is carried through all three.
TEST(DesktopNotifications, NotifyReplacesEscapesAndGivesUpOnASilentServer) {
  REQUIRE_BUS_FAKES();
  PrivateBus bus;
  ASSERT_NE(bus.bus(), nullptr) << "the private bus did not start";
  ASSERT_TRUE(bus.start_mock({"--template", "notification_daemon"}, "org.freedesktop.Notifications"));
  const char* path = "/org/freedesktop/Notifications";

  // The trailing 0 is `replaces_id`, which asks for a new notification; it shows up as `<uint32
  // 0>` in the logged call.
  DesktopNotification toast{"Pellora", "Web - build", "sleep 6 finished", "com.pellora.desktop", 0};
  auto first = desktop_notify(bus.address(), toast, 5000);
  ASSERT_TRUE(first) << first.error();
  toast.replaces_id = *first;
  toast.body = "make <b>all</b> & more";
  auto second = desktop_notify(bus.address(), toast, 5000);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);

  // The mock's log keeps the calls in order, so index 0 is the first notification and index 1 its
  // replacement.
  const auto notifies = bus.calls(path, "Notify");
  ASSERT_EQ(notifies.size(), 2U);
  EXPECT_NE(notifies[0].find("<'Pellora'>, <uint32 0>, <''>, <'Web - build'>, <'sleep 6 finished'>"),
            std::string::npos)
      << notifies[0];
  EXPECT_NE(notifies[0].find("'desktop-entry': <'com.pellora.desktop'>"), std::string::npos)
      << notifies[0];
  EXPECT_NE(notifies[1].find("<uint32 " + std::to_string(*first) + ">"), std::string::npos)
      << notifies[1];
  // The ampersand must be escaped before the angle brackets, or once only in a single pass:
  // otherwise `<b>` would end up as `&amp;lt;b&amp;gt;` and not match.
  EXPECT_NE(notifies[1].find("'make &lt;b&gt;all&lt;/b&gt; &amp; more'"), std::string::npos)
      << notifies[1];

  // A server without body markup gets the text as it is.
  PrivateBus plain;
  ASSERT_TRUE(plain.start_mock({"--template", "notification_daemon", "--parameters",
                                R"({"capabilities": "body"})"},
                               "org.freedesktop.Notifications"));
  ASSERT_TRUE(desktop_notify(plain.address(), toast, 5000));
  const auto plain_calls = plain.calls(path, "Notify");
  ASSERT_EQ(plain_calls.size(), 1U);
  EXPECT_NE(plain_calls[0].find("'make <b>all</b> & more'"), std::string::npos) << plain_calls[0];

  // A server that never answers Notify: the call gives up after its timeout with a message.
  PrivateBus silent;
  // No template here: the mock starts with a bare interface, and the two methods are added by
  // hand, each with its input signature, output signature and Python body.
  ASSERT_TRUE(silent.start_mock({"org.freedesktop.Notifications", path,
                                 "org.freedesktop.Notifications"},
                                "org.freedesktop.Notifications"));
  // The capabilities are answered at once, so Notify is the only call that can hang.
  ASSERT_TRUE(silent.mock_call(path, "AddMethod",
                               g_variant_new("(sssss)", "", "GetCapabilities", "", "as",
                                             "ret = ['body']")));
  // The answer takes 5 s, past both the 300 ms timeout and the 4 s bound checked below. A call
  // that waited for it would fail the test on time as well as on its result.
  ASSERT_TRUE(silent.mock_call(path, "AddMethod",
                               g_variant_new("(sssss)", "", "Notify", "susssasa{sv}i", "u",
                                             "import time\ntime.sleep(5)\nret = 1")));
  const auto started = std::chrono::steady_clock::now();
  auto hung = desktop_notify(silent.address(), toast, 300);
  EXPECT_FALSE(hung);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// The readings a portal watch reported, for the test thread to wait on.
struct Readings {
  // Guards `seen`, which the watch thread fills while the test thread reads it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<bool>> seen;

  void add(std::optional<bool> reading) {
    std::lock_guard lock(mutex);
    seen.push_back(reading);
    changed.notify_all();
  }
  // Waits for `n` readings in total since the start, not `n` new ones. The predicate also covers
  // readings that came before the wait; false means the deadline passed.
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] { return seen.size() >= n; });
  }
  std::vector<std::optional<bool>> copy() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// The arguments that make the mock's Read return `value`; adding Read again replaces the earlier
// answer. The explicit `dbus.UInt32` matters because the output is a variant, which would
// otherwise carry a plain Python int as a signed type.
GVariant* read_method(std::uint32_t value) {
  const std::string code = "ret = dbus.UInt32(" + std::to_string(value) + ")";
  return g_variant_new("(sssss)", "org.freedesktop.portal.Settings", "Read", "ss", "v",
                       code.c_str());
}

// Has the mock emit SettingChanged with signature `ssv`. EmitSignal takes its arguments as an
// array of variants, so the value, itself a variant in the signal, is wrapped twice: uint32 2
// becomes a variant within a variant.
bool emit_changed(PrivateBus& bus, std::uint32_t value) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v", g_variant_new_string("org.freedesktop.appearance"));
  g_variant_builder_add(&args, "v", g_variant_new_string("color-scheme"));
  g_variant_builder_add(&args, "v", g_variant_new_variant(g_variant_new_uint32(value)));
  return bus.mock_call("/org/freedesktop/portal/desktop", "EmitSignal",
                       g_variant_new("(sssav)", "org.freedesktop.portal.Settings",
                                     "SettingChanged", "ssv", &args));
}

TEST(PortalThemeWatch, FollowsSettingChangedUntilTheBusCloses) {
  REQUIRE_BUS_FAKES();
  // These three are declared outside the block because the watch thread still uses `readings` and
  // `ended` while the bus is being torn down.
  Readings readings;
  PortalWatchEnd ended = PortalWatchEnd::SetupFailed;
  std::thread watch;
  {
    PrivateBus bus;
    ASSERT_NE(bus.bus(), nullptr);
    // No portal: the set-up fails at once and nothing is reported.
    EXPECT_EQ(portal_theme_watch(bus.address(), [&](std::optional<bool> r) { readings.add(r); }),
              PortalWatchEnd::SetupFailed);
    EXPECT_TRUE(readings.copy().empty());

    const char* path = "/org/freedesktop/portal/desktop";
    ASSERT_TRUE(bus.start_mock({"org.freedesktop.portal.Desktop", path,
                                "org.freedesktop.portal.Settings"},
                               "org.freedesktop.portal.Desktop"));
    ASSERT_TRUE(bus.mock_call(path, "AddMethod", read_method(1)));
    watch = std::thread([&] {
      ended = portal_theme_watch(bus.address(), [&](std::optional<bool> r) { readings.add(r); });
    });
    // No signal has been sent yet, so this first reading comes from the portal's current value: 1
    // is dark.
    ASSERT_TRUE(readings.wait_count(1));
    EXPECT_EQ(readings.copy().at(0), std::optional<bool>(true));

    // Read's answer changes before the signal goes out, so the watch sees 2 whether it takes the
    // value from the signal or asks again.
    ASSERT_TRUE(bus.mock_call(path, "AddMethod", read_method(2)));
    ASSERT_TRUE(emit_changed(bus, 2));
    ASSERT_TRUE(readings.wait_count(2));
    EXPECT_EQ(readings.copy().at(1), std::optional<bool>(false));

    // No preference: the reading is none, for the caller to look elsewhere.
    ASSERT_TRUE(bus.mock_call(path, "AddMethod", read_method(0)));
    ASSERT_TRUE(emit_changed(bus, 0));
    ASSERT_TRUE(readings.wait_count(3));
    EXPECT_EQ(readings.copy().at(2), std::nullopt);
  }  // the bus ends here
  // The watch returns because its bus is gone. Only after the join may `ended` be read, since the
  // other thread writes it without a lock.
  watch.join();
  EXPECT_EQ(ended, PortalWatchEnd::Closed);
}

// GLib picks its default settings backend once per process, so both variables are set before the
// first reading in this test. The temporary directory keeps the user's own settings out of it.
TEST(GSettingsTheme, SeesAnotherProcessWriteThroughTheKeyfileBackend) {
  if (!runs("command -v gsettings") ||
      !runs("gsettings list-keys org.gnome.desktop.interface | grep -qx color-scheme")) {
    GTEST_SKIP() << "gsettings or the org.gnome.desktop.interface color-scheme key is missing";
  }
  char pattern[] = "/tmp/pellora-gsettings-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string config = pattern;
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // Ends in a space, so that the value can be appended: `set + "prefer-dark"` is a whole command.
  const std::string set = "GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME=" + config +
                          " gsettings set org.gnome.desktop.interface color-scheme ";
  EXPECT_FALSE(gsettings_prefers_dark());
  ASSERT_TRUE(runs(set + "prefer-dark"));
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  bool dark = false;
  // The other process's write is noticed with some delay, hence the polling. The reading comes
  // before the time check, so at least one is made and `dark` holds the last.
  while (!(dark = gsettings_prefers_dark()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(dark);
  ASSERT_TRUE(runs(set + "default"));
  bool light = false;
  const auto until_light = std::chrono::steady_clock::now() + kDeadline;
  while (!(light = !gsettings_prefers_dark()) && std::chrono::steady_clock::now() < until_light) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(light);
  std::filesystem::remove_all(config);
}

TEST(BellSound, NothingPlaysWithoutADisplay) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  // Copies, because the pointers from getenv may not survive the setenv and unsetenv calls below.
  const std::optional<std::string> saved_wayland = wayland ? std::optional<std::string>(wayland) : std::nullopt;
  const std::optional<std::string> saved_x11 = x11 ? std::optional<std::string>(x11) : std::nullopt;
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("DISPLAY", "", 1);
  EXPECT_FALSE(bell_display_present());
  EXPECT_FALSE(bell_play_system_sound());
  ::setenv("DISPLAY", ":99", 1);
  // The test starts no X server at `:99`; the variable alone has to be enough.
  EXPECT_TRUE(bell_display_present());
  // Needs no else branch: the variable was already removed above. DISPLAY was given a value, so it
  // has to be unset if it did not exist before.
  if (saved_wayland) ::setenv("WAYLAND_DISPLAY", saved_wayland->c_str(), 1);
  if (saved_x11) {
    ::setenv("DISPLAY", saved_x11->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace pellora::platform
