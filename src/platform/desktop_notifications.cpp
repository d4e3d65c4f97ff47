/*
 * Talks to the notification server over a private bus connection that each request opens and
 * BusPtr closes again. desktop_notify first asks for the capabilities on that connection, since
 * they decide whether the body is escaped, then sends Notify and returns the server's id. A
 * failing step ends the request with GLib's message. The two answers are waited for separately, so
 * one notification can block for about twice timeout_ms, besides the time to connect.
 */
#include "platform/desktop_notifications.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace pellora::platform {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Closing suits only a connection made for this request; one shared through g_bus_get_sync must
// not be put in a BusPtr.
struct Unref {
  void operator()(GDBusConnection* bus) const {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using BusPtr = std::unique_ptr<GDBusConnection, Unref>;
using VariantPtr = std::unique_ptr<GVariant, Unref>;

// Copies the message before g_clear_error frees it and sets the caller's pointer back to null.
std::string take_error(GError*& error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

Expected<BusPtr> connect(const std::string& address) {
  GError* error = nullptr;
  // The message bus flag makes GIO send the Hello call that a bus expects before it routes
  // anything else.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    return unexpected(fmt::format("the session bus could not be reached: {}", take_error(error)));
  }
  return BusPtr(bus);
}

Expected<std::vector<std::string>> capabilities_on(GDBusConnection* bus, int timeout_ms) {
  GError* error = nullptr;
  // GIO turns a reply of another type into an error, so the unpacking below can rely on an array
  // of strings.
  VariantPtr reply(g_dbus_connection_call_sync(bus, kName, kPath, kName, "GetCapabilities",
                                               nullptr, G_VARIANT_TYPE("(as)"),
                                               G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
                                               &error));
  if (!reply) {
    return unexpected(
        fmt::format("the notification server did not list its capabilities: {}", take_error(error)));
  }
  std::vector<std::string> out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  // The "&s" format lends a pointer into the reply, so each item is copied while the reply lives.
  // The iterator is a separate allocation and is freed by hand.
  const gchar* item = nullptr;
  while (g_variant_iter_next(iter, "&s", &item)) out.emplace_back(item);
  g_variant_iter_free(iter);
  return out;
}

}  // namespace

std::string desktop_notify_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is sound for UTF-8, where these three ASCII values do not occur inside a
  // longer sequence. Each & is replaced once, so escaping text twice would show entities to the
  // user.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

Expected<std::vector<std::string>> desktop_notify_capabilities(const std::string& bus_address,
                                                               int timeout_ms) {
  auto bus = connect(bus_address);
  if (!bus) return unexpected(std::move(bus).error());
  return capabilities_on(bus->get(), timeout_ms);
}

Expected<std::uint32_t> desktop_notify(const std::string& bus_address,
                                       const DesktopNotification& n, int timeout_ms) {
  auto bus = connect(bus_address);
  if (!bus) return unexpected(std::move(bus).error());
  auto caps = capabilities_on(bus->get(), timeout_ms);
  if (!caps) return unexpected(std::move(caps).error());
  // A server without markup shows the body literally, so entities would appear as typed.
  const bool markup = std::find(caps->begin(), caps->end(), "body-markup") != caps->end();
  const std::string body = markup ? desktop_notify_escape(n.body) : n.body;

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!n.desktop_entry.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(n.desktop_entry.c_str()));
  }
  // The list stays empty, but Notify's signature still requires it, and the builder needs the type
  // because there is no element to infer it from.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GError* error = nullptr;
  // g_variant_new consumes both builders, and the call takes over the floating result, so neither
  // is freed here. A replaces_id of 0 asks for a new notification, the empty string names no icon,
  // and -1 leaves the expiry to the server.
  VariantPtr reply(g_dbus_connection_call_sync(
      bus->get(), kName, kPath, kName, "Notify",
      g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), n.replaces_id, "", n.summary.c_str(),
                    body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error));
  if (!reply) {
    return unexpected(
        fmt::format("the notification server refused the notification: {}", take_error(error)));
  }
  std::uint32_t id = 0;
  g_variant_get(reply.get(), "(u)", &id);
  return id;
}

}  // namespace pellora::platform
