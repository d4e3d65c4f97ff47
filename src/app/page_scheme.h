#pragma once
// The page's own scheme, "pellora://": the built-in page assets, served with their real types from
// the program's resources; anything else (unknown names, any ".." segment) is not found.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace pellora::app {

// The page every window loads.
inline constexpr std::string_view kPageUri = "pellora://app/index.html";

// The asset name for a request path ("/" is "index.html"), its segments percent-decoded: none when a
// decoded segment is empty, "." or "..", a segment holds an escaped "/", an escape is not two hex
// digits, or the path holds a NUL, written or escaped.
std::optional<std::string> page_asset_name(std::string_view path);

// The content type for an asset name, from its extension ("application/octet-stream" when unknown).
std::string_view page_mime_type(std::string_view name);

struct PageAsset {
  std::string bytes;
  std::string_view mime;
};
// The built-in asset for a request path; none when the path is refused or names nothing.
std::optional<PageAsset> page_asset(std::string_view path);

// Serves "pellora://" in the context, registered as secure and CORS-enabled.
void page_scheme_register(WebKitWebContext* context);

}  // namespace pellora::app
