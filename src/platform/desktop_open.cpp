/*
 * Hands locations to the desktop through blocking GIO calls. file_manager_show_item builds its URI
 * with file_uri_of, then makes one session bus call; failures come back as GLib's text, or a fixed
 * phrase when it gives none.
 */
#include "platform/desktop_open.h"

#include <gio/gio.h>

namespace pellora::platform {

namespace {

// Takes over the error and frees it, after copying the message.
std::string error_text(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::string file_uri_of(const std::string& absolute_path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(absolute_path.c_str(), nullptr, &error);
  // A relative path fails here too; the empty result is the only sign of failure, and the reason
  // is dropped.
  if (!uri) {
    if (error) g_error_free(error);
    return {};
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

Status<> open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return unexpected(error_text(error, "no application opens this location"));
  }
  return Ok{};
}

Status<> file_manager_show_item(const std::string& absolute_path) {
  const std::string uri = file_uri_of(absolute_path);
  if (uri.empty()) return unexpected(absolute_path + " cannot be written as a file location.");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return unexpected(error_text(error, "no session bus"));
  // The "^as" format reads up to the null entry, so the array must end with one.
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  // The session connection is shared within the process, so only this reference is dropped and the
  // connection is not closed.
  g_object_unref(bus);
  if (!reply) return unexpected(error_text(error, "the file manager did not answer"));
  g_variant_unref(reply);
  return Ok{};
}

}  // namespace pellora::platform
