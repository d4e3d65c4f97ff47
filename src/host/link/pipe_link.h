#pragma once
// The host's desktop link over the UI socket. One exists per host; the UI server links an accepted
// app into its client slot and empties the slot when that connection ends. Everything the host has
// for the app is encoded here and queued on the app's client queue, whose one writer sends it.
//
// It also handles each message the linked app sends: calls go to the desktop operations (quick ones
// and unknown names in arrival order on "desktop-ops", blocking ones on the runtime's blocking
// pool), opened answers wake the open that waits for them, focus and close reports go to the window
// registry, geometry to its recorder.
//
// Locks: the client slot, "opening" and "leaving" are each held only to read or change one value
// (or to queue one item); never across a wait and never two at once.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/link/client_queue.h"
#include "host/core/desktop_link.h"
#include "host/desktop/desktop_ops.h"
#include "wire/ui_messages.h"

namespace pellora::host {

struct HostCore;

inline constexpr std::chrono::seconds kOpenWindowWait{15};
inline constexpr std::chrono::seconds kLeaveWait{1};

// The host core's side of an app arriving and leaving, and of window reports; each empty hook does
// nothing. `connected` and `left` run on the blocking pool.
struct DesktopClientHooks {
  std::function<void(const std::shared_ptr<HostCore>&, const wire::Hello&)> connected;
  std::function<void(const std::shared_ptr<HostCore>&, const std::vector<std::string>& labels)> left;
  std::function<void(HostCore&, const std::string& label, bool focused)> focused;
  std::function<void(HostCore&, const std::string& label)> closed;
  std::function<void(HostCore&, const wire::ObservedWindow&)> geometry;
};

// Waits up to `limit` for something that `ready_within` polls; true when it became ready. The
// default waits on the real clock; tests make time pass at once.
using LinkWait = std::function<bool(const std::function<bool(std::chrono::milliseconds)>& ready_within,
                                    std::chrono::milliseconds limit)>;

class PipeLink final : public DesktopLink {
 public:
  PipeLink();

  // Where calls and reactions go: the core, the sending end of "desktop-ops", and the hooks.
  void bind(std::weak_ptr<HostCore> core, sessions::DesktopJobSender jobs, DesktopClientHooks hooks);
  // Replaces the waits of opens and leaves (tests).
  void set_wait(LinkWait wait);

  // ---- DesktopLink ----
  bool is_connected() const override;
  bool has_window(const std::string& label) const override;
  // The connection is the UI server's business: this does nothing.
  void set_connected(bool connected) override;
  // Adds a label to, or removes it from, the linked app's window set.
  void set_window(const std::string& label, bool present) override;
  void send_output(const std::string& label, const std::string& session_id, std::uint64_t offset,
                   std::string_view data) override;
  void emit(const std::string& label, const std::string& event,
            const nlohmann::json& payload) override;
  Status<> leave_handoff() override;
  Status<> leave_exit() override;
  std::vector<std::string> window_labels() const override;
  void emit_to_all(const std::string& event, const nlohmann::json& payload) override;
  Expected<OpenedWindow> open_window(const wire::OpenWindow& window) override;
  void window_ops(const std::string& label, const std::vector<wire::WindowOp>& ops) override;
  void set_taskbar(const std::string& label, std::uint8_t state, std::uint32_t progress) override;
  void clear_taskbar(const std::string& label) override;
  void launch_client(const std::optional<std::string>& focus_session) override;

  // ---- the UI server's side ----
  // Holds the client slot for a connection whose welcome is being written, so that a hello read
  // meanwhile is answered busy; false (busy) when an app is linked or another connection holds it.
  bool claim(std::uint64_t connection);
  // Lets a claim go when its connection was refused or its welcome could not be written.
  void unclaim(std::uint64_t connection);
  // Fills the client slot, replacing whatever was there, and ends the connection's claim.
  void attach(std::uint64_t connection, pid_t pid, ClientSender sender, std::set<std::string> labels);
  // Whether the host has told its app that it leaves.
  bool is_leaving() const;
  // Handles one message of the linked app; returns at once.
  void handle_client_msg(wire::ClientMsg msg, const ClientSender& replies);
  // The connection ended: when it is the linked one, empties the slot, fails every waiting open
  // with "the desktop went away" and gives back the window labels; otherwise nothing.
  std::optional<std::vector<std::string>> gone(std::uint64_t connection);
  // Runs the connected and left reactions on the blocking pool, one at a time and in the order they
  // were asked for: an app that leaves and one that links right after must not have the first one's
  // leave undo the second one's windows.
  void client_connected(const wire::Hello& hello);
  void client_left(std::vector<std::string> labels);

  // ---- sends ----
  // Queues one frame on the linked app's queue; false when no app is linked or its queue is gone
  // (a signal is then dropped without being given).
  bool send_frame(wire::Bytes frame, std::optional<std::promise<void>> done = std::nullopt);
  bool send_message(const wire::HostMsg& msg);

 private:
  struct Slot {
    bool linked = false;
    ClientSender sender;
    std::set<std::string> labels;
    std::uint64_t connection = 0;
    pid_t pid = 0;
  };

  Status<> leaving(const char* reason);
  void forget_window(const std::string& label);
  std::shared_ptr<HostCore> core() const;
  void run_in_order(std::function<void()> job);

  mutable std::mutex slot_mutex_;
  Slot slot_;
  std::uint64_t claimed_by_ = 0;  // a connection between its verdict and attach, or 0

  std::mutex opening_mutex_;  // "opening"
  std::map<std::uint64_t, std::promise<wire::OpenOutcome>> opening_;
  std::atomic<std::uint64_t> requests_{0};

  mutable std::mutex leaving_mutex_;  // "leaving"
  bool leaving_ = false;

  mutable std::mutex bind_mutex_;
  std::weak_ptr<HostCore> core_;
  sessions::DesktopJobSender jobs_;
  DesktopClientHooks hooks_;
  LinkWait wait_;

  // Shared with the drain that runs them, which can outlive this link.
  struct Reactions {
    std::mutex mutex;
    std::deque<std::function<void()>> waiting;
    bool running = false;
  };
  std::shared_ptr<Reactions> reactions_ = std::make_shared<Reactions>();
};

}  // namespace pellora::host
