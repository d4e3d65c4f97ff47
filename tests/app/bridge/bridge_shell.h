#pragma once
// The test bridge's window shell: the virtual shell's records, with every call reported to the
// bridge's control clients and every event pushed to the pages of its window.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/host_messages.h"
#include "app/virtual_shell.h"

namespace pellora::ui_bridge {

// Where the shell's reports and pushes go; the bridge server implements it.
class BridgeOutlet {
 public:
  virtual ~BridgeOutlet() = default;
  // A message to the pages of one window, or to every page.
  virtual void to_label(std::string_view label, const nlohmann::json& message) = 0;
  virtual void to_pages(const nlohmann::json& message) = 0;
  // A report to every control client.
  virtual void to_control(const nlohmann::json& message) = 0;
  // Ends the page connections of a window that went.
  virtual void close_label(std::string_view label) = 0;
};

class BridgeShell final : public app::WindowShell {
 public:
  explicit BridgeShell(BridgeOutlet& outlet) : outlet_(outlet) {}

  std::vector<app::ShellWindow> windows() override { return inner.windows(); }
  void emit(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
  void emit_all(std::string_view event, const nlohmann::json& payload) override;
  void reload_all() override;
  wire::OpenOutcome open_window(const wire::OpenWindow& window) override;
  bool window_op(std::string_view label, const wire::WindowOp& op) override;
  void ensure_waiting_window() override;
  void show_fatal(std::string_view text) override;
  void quit() override;
  Status<> copy_text(std::string_view text) override { return inner.copy_text(text); }
  Expected<std::string> read_clipboard() override { return inner.read_clipboard(); }
  Status<> open_folder(const std::string& path) override;
  Status<> show_item(const std::string& path) override;
  void pick_folder(std::string_view title, app::FolderPicked done) override;

  // The records: windows, the scripted picker and clipboard, the destroy hook.
  app::VirtualShell inner;

 private:
  BridgeOutlet& outlet_;
};

// Taskbar work reported to the control clients.
class BridgeTaskbar final : public app::TaskbarSink {
 public:
  explicit BridgeTaskbar(BridgeOutlet& outlet) : outlet_(outlet) {}
  void set(std::string_view label, std::uint8_t state, std::uint32_t progress) override;
  void clear(std::string_view label) override;
  void shutdown() override {}

 private:
  BridgeOutlet& outlet_;
};

}  // namespace pellora::ui_bridge
