#pragma once
// The page's window commands, "__window.<name>", served by the window itself on the main thread:
// minimize, toggleMaximize, isMaximized, close, startDrag, setFullscreen, isFullscreen, setZoom and
// openUrl (web links only).

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/host_link.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace pellora::app {

inline constexpr std::string_view kWindowCommandPrefix = "__window.";

bool is_window_command(std::string_view name);

// Whether a link may leave for the user's browser: http and https only.
bool url_opens_outside(std::string_view url);

// The last button press in a window's page, which a drag of the window continues.
struct PagePress {
  unsigned button = 0;
  int x_root = 0;
  int y_root = 0;
  std::uint32_t time = 0;
};

struct WindowTarget {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool maximized = false;
  bool fullscreen = false;
  std::optional<PagePress> press;
};

// Runs one window command on the main thread: its result, or the error text for an unknown name
// or a wrong argument.
CallOutcome run_window_command(const WindowTarget& target, std::string_view name, const nlohmann::json& args);

}  // namespace pellora::app
