/*
 * Finds out whether the desktop prefers dark in two independent ways: a single read of GSettings,
 * and a blocking watch of the portal over a private D-Bus connection. In the watch, the signal
 * callbacks only set flags; the loop then asks the portal again and hands that reply to the
 * caller, so the value carried by a signal is not used. The watch makes its main context the
 * thread's default before it connects, so that the callbacks run inside its own loop.
 */
#include "platform/system_theme.h"

#include <gio/gio.h>

#include <cstring>

namespace pellora::platform {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// Gives true for 1, false for 2 and none for another number or type. It takes a reference of its
// own, so the caller still drops the one it holds. The loop fetches the inner value before it
// drops the outer one: a variant in a variant around uint32 1 takes two turns and gives true.
std::optional<bool> reading_of(GVariant* value) {
  g_variant_ref(value);
  // Older portals wrap the value once more.
  while (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<bool> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    const auto scheme = g_variant_get_uint32(value);
    if (scheme == 1U) out = true;
    if (scheme == 2U) out = false;
  }
  g_variant_unref(value);
  return out;
}

// The portal's reading; `answered` is false when the call failed.
std::optional<bool> portal_read(GDBusConnection* bus, int timeout_ms, bool& answered) {
  // A portal that is not running is not started for this call. A reply of a type other than (v)
  // counts as a failure, so child 0 exists below.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
      g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, nullptr);
  answered = reply != nullptr;
  if (reply == nullptr) return std::nullopt;
  GVariant* value = g_variant_get_child_value(reply, 0);
  auto out = reading_of(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// Written by callbacks and read by the loop on one thread, so plain bools need no lock.
struct WatchFlags {
  bool changed = false;
  bool closed = false;
};

}  // namespace

bool gsettings_prefers_dark() {
  // The backend hears of other processes' writes through a file monitor, whose events wait in the
  // context that was current where the backend was made: this thread's, or the global one when
  // nobody runs it (a context another thread runs is left alone).
  while (g_main_context_iteration(g_main_context_get_thread_default(), FALSE)) {
  }
  while (g_main_context_iteration(g_main_context_default(), FALSE)) {
  }
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  // GSettings aborts the program on a missing schema or key, so both are checked before the
  // settings object is made and read.
  if (schema == nullptr) return false;
  const bool has_key = g_settings_schema_has_key(schema, kKey) != 0;
  g_settings_schema_unref(schema);
  if (!has_key) return false;
  GSettings* settings = g_settings_new("org.gnome.desktop.interface");
  gchar* value = g_settings_get_string(settings, kKey);
  const bool dark = value != nullptr && std::strcmp(value, "prefer-dark") == 0;
  g_free(value);
  g_object_unref(settings);
  return dark;
}

PortalWatchEnd portal_theme_watch(const std::string& address,
                                  const std::function<void(std::optional<bool>)>& on_reading,
                                  int timeout_ms) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  PortalWatchEnd end = PortalWatchEnd::SetupFailed;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  WatchFlags flags;
  guint subscription = 0;
  gulong closed_handler = 0;
  if (bus != nullptr) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    closed_handler = g_signal_connect(
        bus, "closed",
        G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
          static_cast<WatchFlags*>(data)->closed = true;
        }),
        &flags);
    // Subscribed before the first read, so a change made between the two is still noticed. The bus
    // matches the namespace as the first argument, which is why the callback compares only the
    // key.
    subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, kSettingsInterface, "SettingChanged", kPortalPath, kNamespace,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* parameters, gpointer data) {
          const gchar* ns = nullptr;
          const gchar* key = nullptr;
          GVariant* value = nullptr;
          // ns and key point into the parameters; value is a new reference and has to be dropped.
          g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
          if (std::strcmp(key, kKey) == 0) static_cast<WatchFlags*>(data)->changed = true;
          g_variant_unref(value);
        },
        &flags, nullptr);
    bool answered = false;
    auto reading = portal_read(bus, timeout_ms, answered);
    // An answer without a preference still starts the watch; a failed call leaves the result at
    // SetupFailed.
    if (answered) {
      on_reading(reading);
      for (;;) {
        g_main_context_iteration(context, TRUE);
        while (g_main_context_iteration(context, FALSE)) {
        }
        if (flags.closed) {
          end = PortalWatchEnd::Closed;
          break;
        }
        if (!flags.changed) continue;
        // Cleared before the read: a change that arrives during the call waits in the context and
        // sets the flag again on the next turn.
        flags.changed = false;
        reading = portal_read(bus, timeout_ms, answered);
        if (flags.closed || !answered) {
          end = PortalWatchEnd::Closed;
          break;
        }
        on_reading(reading);
      }
    }
    // Both callbacks point at flags on this stack, so they are removed before the function
    // returns.
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_signal_handler_disconnect(bus, closed_handler);
    if (!flags.closed) g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return end;
}

}  // namespace pellora::platform
