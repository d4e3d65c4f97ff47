/*
 * Carries each window call to the virtual shell's records and mirrors the calls that change
 * something to the outlet. Events and reloads go to pages, and reports of the shell's work go to
 * the control clients. The windows recorded in `inner` decide whether an event has a receiver and
 * whether a window operation succeeded. Record and report come in a different order from call to
 * call, so a client must not read every report as work already done.
 */
#include "bridge_shell.h"

#include <algorithm>

namespace pellora::ui_bridge {

namespace {

std::string op_name(const wire::WindowOp& op) {
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        // SetTitle, Destroy, Focus and Show are matched by type; whatever else the variant holds
        // is reported as "unminimize", so a new operation needs its own branch here.
        if constexpr (std::is_same_v<O, wire::WindowOp::SetTitle>) return "setTitle";
        else if constexpr (std::is_same_v<O, wire::WindowOp::Destroy>) return "destroy";
        else if constexpr (std::is_same_v<O, wire::WindowOp::Focus>) return "focus";
        else if constexpr (std::is_same_v<O, wire::WindowOp::Show>) return "show";
        else return "unminimize";
      },
      op.op);
}

}  // namespace

void BridgeShell::emit(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  const auto windows = inner.windows();
  // An event for a label without a recorded window is dropped silently, even if a page of that
  // label is connected.
  if (std::none_of(windows.begin(), windows.end(), [&](const auto& w) { return w.label == label; })) return;
  outlet_.to_label(label, {{"t", "event"}, {"name", event}, {"payload", payload}});
}

void BridgeShell::emit_all(std::string_view event, const nlohmann::json& payload) {
  outlet_.to_pages({{"t", "event"}, {"name", event}, {"payload", payload}});
}

void BridgeShell::reload_all() {
  inner.reload_all();
  outlet_.to_pages({{"t", "reload"}});
  outlet_.to_control({{"t", "reload"}});
}

wire::OpenOutcome BridgeShell::open_window(const wire::OpenWindow& window) {
  auto outcome = inner.open_window(window);
  outlet_.to_control({{"t", "open"},
                      {"label", window.label},
                      {"title", window.title},
                      {"visible", window.visible},
                      {"focus", window.focus}});
  outlet_.to_control({{"t", "opened"}, {"label", window.label}, {"outcome", "window"}});
  return outcome;
}

// The report goes out before the records are asked, so clients also hear of operations on unknown
// labels, for which this returns false. Page connections end only after a Destroy that the records
// accepted.
bool BridgeShell::window_op(std::string_view label, const wire::WindowOp& op) {
  nlohmann::json report{{"t", "ops"}, {"label", label}, {"op", op_name(op)}};
  if (const auto* set = std::get_if<wire::WindowOp::SetTitle>(&op.op)) report["title"] = set->title;
  outlet_.to_control(report);
  const bool known = inner.window_op(label, op);
  if (known && std::holds_alternative<wire::WindowOp::Destroy>(op.op)) outlet_.close_label(label);
  return known;
}

void BridgeShell::ensure_waiting_window() {
  // Taken before the inner call, which may add a window: afterwards the list could no longer tell
  // a new waiting window from one that was there, and only a new one is reported.
  const bool had = !inner.windows().empty();
  inner.ensure_waiting_window();
  if (!had) {
    for (const auto& w : inner.windows()) outlet_.to_control({{"t", "open"}, {"label", w.label}, {"waiting", true}});
  }
}

void BridgeShell::show_fatal(std::string_view text) {
  inner.show_fatal(text);
  outlet_.to_control({{"t", "fatal"}, {"text", text}});
}

void BridgeShell::quit() {
  inner.quit();
  outlet_.to_control({{"t", "exit"}, {"code", 0}});
}

Status<> BridgeShell::open_folder(const std::string& path) {
  outlet_.to_control({{"t", "open-folder"}, {"path", path}});
  return inner.open_folder(path);
}

Status<> BridgeShell::show_item(const std::string& path) {
  outlet_.to_control({{"t", "show-item"}, {"path", path}});
  return inner.show_item(path);
}

void BridgeShell::pick_folder(std::string_view title, app::FolderPicked done) {
  // Reported first, so a client hears of the request before `done` is handed over.
  outlet_.to_control({{"t", "pick"}, {"title", title}});
  inner.pick_folder(title, std::move(done));
}

void BridgeTaskbar::set(std::string_view label, std::uint8_t state, std::uint32_t progress) {
  outlet_.to_control({{"t", "taskbar"}, {"label", label}, {"state", state}, {"progress", progress}});
}

void BridgeTaskbar::clear(std::string_view label) {
  outlet_.to_control({{"t", "taskbar"}, {"label", label}, {"clear", true}});
}

}  // namespace pellora::ui_bridge
