/*
 * Answers page requests from resources built into the program. A request path goes through
 * page_asset_name, which decodes and checks it; page_asset then looks the name up under
 * kResourceRoot and copies the bytes, and serve turns the result into a 200 or a 404.
 * page_scheme_register ties the scheme to serve for one context, so it has to run before a view of
 * that context loads the page.
 */
#include "app/page_scheme.h"

#include <algorithm>
#include <array>
#include <utility>

#include <gio/gio.h>
#include <webkit2/webkit2.h>

extern "C" GResource* pellora_page_get_resource(void);

namespace pellora::app {

namespace {

constexpr std::string_view kResourceRoot = "/com/pellora/desktop/page/";

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string bytes,
            std::string_view mime) {
  // The string moves to the heap so that the GBytes can point at its buffer without another copy.
  // The free function deletes it with the last reference, which may be after this function has
  // returned.
  auto* held = new std::string(std::move(bytes));
  GBytes* body = g_bytes_new_with_free_func(held->data(), held->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  const std::string type(mime);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = page_asset(path ? path : "");
  if (!asset) return finish(request, 404, "Not Found", "Not found.\n", "text/plain; charset=utf-8");
  finish(request, 200, "OK", std::move(asset->bytes), asset->mime);
}

}  // namespace

std::optional<std::string> page_asset_name(std::string_view path) {
  // A raw NUL would end key.c_str() early in page_asset, and a shorter name than the one checked
  // would be looked up.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return std::string("index.html");
  // Decoded segment by segment: a "/" written escaped is part of no asset's name, and GLib refuses
  // an escape that is not two hex digits and one that decodes to NUL.
  std::string name;
  // With "js/app.js" start goes 0, 3, 10 and the loop ends, as 10 is past the size of 9. The <=
  // matters for a trailing slash: "a/" reaches start 2 at size 2, and that last empty segment is
  // refused.
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto raw = path.substr(start, end - start);
    gchar* decoded = g_uri_unescape_segment(raw.data(), raw.data() + raw.size(), "/");
    if (!decoded) return std::nullopt;
    const std::string segment(decoded);
    g_free(decoded);
    // Tested after decoding, so "%2e%2e" is refused just like "..".
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (!name.empty()) name.push_back('/');
    name += segment;
    start = end + 1;
  }
  return name;
}

std::string_view page_mime_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  const auto dot = name.rfind('.');
  // Only a dot in the last segment starts an extension: "a.b/readme" has a slash after its last
  // dot and gets the default type. The match below is case-sensitive, so ".JS" is unknown.
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    const auto ext = name.substr(dot);
    for (const auto& [suffix, type] : kTypes) {
      if (suffix == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<PageAsset> page_asset(std::string_view path) {
  auto name = page_asset_name(path);
  if (!name) return std::nullopt;
  const std::string key = std::string(kResourceRoot) + *name;
  GBytes* bytes = g_resource_lookup_data(pellora_page_get_resource(), key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                         nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The data pointer can be null for an empty asset, and a std::string must not be built from
  // null. The bytes are copied before the reference is dropped.
  PageAsset asset{std::string(data ? data : "", size), page_mime_type(*name)};
  g_bytes_unref(bytes);
  return asset;
}

void page_scheme_register(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "pellora", &serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "pellora");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "pellora");
}

}  // namespace pellora::app
