// The host's side of the desktop bus, on a private bus with dbusmock fakes: the theme watch turns
// each change of the portal's colour scheme into one broadcast and falls back to GSettings when the
// bus goes; completion toasts reach the notification server, a session's next one replacing its
// last.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/core/host_core.h"
#include "host/road/desktop_toasts.h"
#include "host/view/theme_watch.h"
#include "private_bus.h"
#include "scoped_env.h"

namespace pellora::host {
namespace {

using namespace std::chrono_literals;
using test_support::PrivateBus;
constexpr auto kDeadline = 20s;

#define REQUIRE_BUS_FAKES()                                                                 \
  if (!test_support::bus_fakes_available()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing"

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

GVariant* read_method(std::uint32_t value) {
  const std::string code = "ret = dbus.UInt32(" + std::to_string(value) + ")";
  return g_variant_new("(sssss)", "org.freedesktop.portal.Settings", "Read", "ss", "v",
                       code.c_str());
}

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

TEST(ThemeWatchHost, EachChangeIsOneBroadcastAndAClosedBusFallsBackToGSettings) {
  REQUIRE_BUS_FAKES();
  auto bus = std::make_unique<PrivateBus>();
  ASSERT_NE(bus->bus(), nullptr);
  const char* path = "/org/freedesktop/portal/desktop";
  ASSERT_TRUE(bus->start_mock({"org.freedesktop.portal.Desktop", path,
                               "org.freedesktop.portal.Settings"},
                              "org.freedesktop.portal.Desktop"));
  ASSERT_TRUE(bus->mock_call(path, "AddMethod", read_method(1)));
  test_support::ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                               {"GSETTINGS_BACKEND", std::string("memory")}});

  auto core = host_core_new();
  std::atomic<int> broadcasts{0};
  core->road.broadcast_desktop_state = [&](HostCore&) { ++broadcasts; };
  // The host's start reads the portal.
  EXPECT_TRUE(system_theme_read());
  core->system_prefers_dark = true;

  SystemThemeWatch watch;
  std::atomic<bool> first_tick_done{false};
  std::thread thread([&] {
    watch.tick(*core);
    first_tick_done = true;
  });
  // The watch has subscribed once it read the portal.
  ASSERT_TRUE(eventually([&] { return !bus->calls(path, "Read").empty(); }));
  EXPECT_EQ(broadcasts.load(), 0);

  ASSERT_TRUE(bus->mock_call(path, "AddMethod", read_method(2)));
  ASSERT_TRUE(emit_changed(*bus, 2));
  ASSERT_TRUE(eventually([&] { return !core->system_prefers_dark.load(); }));
  EXPECT_EQ(broadcasts.load(), 1);

  // A burst of signals for one change: one broadcast.
  ASSERT_TRUE(bus->mock_call(path, "AddMethod", read_method(1)));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(emit_changed(*bus, 1));
  ASSERT_TRUE(eventually([&] { return core->system_prefers_dark.load(); }));
  ASSERT_TRUE(eventually([&] { return bus->calls(path, "Read").size() >= 3; }));
  EXPECT_EQ(broadcasts.load(), 2);
  // At most one reading per signal, after the start's reading and the watch's first.
  EXPECT_LE(bus->calls(path, "Read").size(), 8U);

  // The bus goes: the first tick ends after one GSettings reading (light with the memory backend).
  EXPECT_FALSE(first_tick_done.load());
  bus.reset();
  thread.join();
  EXPECT_FALSE(core->system_prefers_dark.load());
  EXPECT_EQ(broadcasts.load(), 3);
  // Later ticks poll and return.
  watch.tick(*core);
  EXPECT_EQ(broadcasts.load(), 3);
}

TEST(ToastsHost, ACompletionToastReachesTheServerAndTheNextOneReplacesIt) {
  REQUIRE_BUS_FAKES();
  PrivateBus bus;
  ASSERT_NE(bus.bus(), nullptr);
  const char* path = "/org/freedesktop/Notifications";
  ASSERT_TRUE(bus.start_mock({"--template", "notification_daemon"}, "org.freedesktop.Notifications"));
  test_support::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());

  toast_show_completion("n1", "toast-session", "p", "Web - build", "sleep 6 finished");
  ASSERT_TRUE(eventually([&] { return toast_last_id("toast-session").has_value(); }));
  const auto first = *toast_last_id("toast-session");
  auto notifies = bus.calls(path, "Notify");
  ASSERT_EQ(notifies.size(), 1U);
  EXPECT_NE(notifies[0].find("<'Pellora'>, <uint32 0>, <''>, <'Web - build'>, <'sleep 6 finished'>"),
            std::string::npos)
      << notifies[0];

  toast_show_completion("n2", "toast-session", "p", "Web - build", "make <b> finished");
  ASSERT_TRUE(eventually([&] { return bus.calls(path, "Notify").size() == 2; }));
  notifies = bus.calls(path, "Notify");
  EXPECT_NE(notifies[1].find("<uint32 " + std::to_string(first) + ">"), std::string::npos)
      << notifies[1];
  EXPECT_NE(notifies[1].find("'make &lt;b&gt; finished'"), std::string::npos) << notifies[1];
}

}  // namespace
}  // namespace pellora::host
