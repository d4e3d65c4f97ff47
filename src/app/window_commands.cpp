/*
 * Carries out a page's window commands directly on GTK and WebKit, chosen by the name after the
 * prefix. The window's state and last press come from WindowTarget, not from GTK, so the caller
 * must keep them current. Commands without a result answer null through done, and refusals carry
 * their text through reject.
 */
#include "app/window_commands.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "platform/desktop_open.h"

namespace pellora::app {

namespace {

CallOutcome reject(std::string text) { return CallOutcome(unexpected(std::move(text))); }
CallOutcome done(nlohmann::json value = nullptr) { return CallOutcome(std::move(value)); }

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (g_ascii_tolower(text[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_window_command(std::string_view name) { return name.substr(0, kWindowCommandPrefix.size()) == kWindowCommandPrefix; }

bool url_opens_outside(std::string_view url) {
  return starts_with_ci(url, "http://") || starts_with_ci(url, "https://");
}

CallOutcome run_window_command(const WindowTarget& target, std::string_view name, const nlohmann::json& args) {
  // The prefix is cut without being tested, so callers check is_window_command first; a name
  // shorter than the prefix would make substr throw.
  const auto command = name.substr(kWindowCommandPrefix.size());
  if (command == "minimize") {
    // GTK hands such state changes to the window manager as requests, so the null answer means
    // asked for, not finished.
    gtk_window_iconify(target.window);
    return done();
  }
  if (command == "toggleMaximize") {
    if (target.maximized) {
      gtk_window_unmaximize(target.window);
    } else {
      gtk_window_maximize(target.window);
    }
    return done();
  }
  if (command == "isMaximized") return done(target.maximized);
  if (command == "isFullscreen") return done(target.fullscreen);
  if (command == "close") {
    gtk_window_close(target.window);
    return done();
  }
  if (command == "startDrag") {
    // The drag continues a real press, whose button, root position and time GTK needs to hand the
    // move over.
    if (!target.press) return reject("no press in the page to drag the window from");
    gtk_window_begin_move_drag(target.window, static_cast<gint>(target.press->button), target.press->x_root,
                               target.press->y_root, target.press->time);
    return done();
  }
  if (command == "setFullscreen") {
    auto it = args.is_object() ? args.find("fullscreen") : args.end();
    // For a non-object, `it` is only a placeholder; testing is_object first keeps it from being
    // read.
    if (!args.is_object() || it == args.end() || !it->is_boolean()) {
      return reject(fmt::format("invalid arguments for {}: `fullscreen` is not a boolean", name));
    }
    if (it->get<bool>()) {
      gtk_window_fullscreen(target.window);
    } else {
      gtk_window_unfullscreen(target.window);
    }
    return done();
  }
  if (command == "setZoom") {
    auto it = args.is_object() ? args.find("zoom") : args.end();
    // 0 is refused and 10 is accepted. The number test has to come before get, which would throw
    // on a string.
    if (!args.is_object() || it == args.end() || !it->is_number() || it->get<double>() <= 0.0 ||
        it->get<double>() > 10.0) {
      return reject(fmt::format("invalid arguments for {}: `zoom` is not a number above 0 and at most 10", name));
    }
    webkit_web_view_set_zoom_level(target.view, it->get<double>());
    return done();
  }
  if (command == "openUrl") {
    auto it = args.is_object() ? args.find("url") : args.end();
    if (!args.is_object() || it == args.end() || !it->is_string()) {
      return reject(fmt::format("invalid arguments for {}: `url` is not a string", name));
    }
    const auto& url = it->get_ref<const std::string&>();
    // Checked before the handler starts, so a "file:" or "mailto:" link never reaches it.
    if (!url_opens_outside(url)) return reject("Only http and https links open outside Pellora.");
    auto opened = platform::open_with_default_handler(url);
    return opened ? done() : reject(std::move(opened).error());
  }
  return reject(fmt::format("unknown window command: {}", name));
}

}  // namespace pellora::app
