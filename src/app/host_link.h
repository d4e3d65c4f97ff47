#pragma once
// The desktop app's end of its link to the host: the sending slot of the current connection, the
// calls waiting for their replies, the request counter, the reason the host gave for leaving and
// the project each window shows. One per app; the connection loop attaches and drops connections,
// the command layer and the window jobs send through it from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/expected.h"
#include "wire/frame.h"
#include "wire/ui_messages.h"

namespace pellora::app {

// The text every call gets while no host is linked, and when the link drops under it.
inline constexpr std::string_view kHostNotRunning = "The Pellora host is not running.";

// A call's outcome: the host's result, or its error text.
using CallOutcome = Expected<nlohmann::json, std::string>;

// Where a call that waits for its reply gets its outcome, once: from the thread that routes the
// reply, or that drops the link under the call. No thread waits for it meanwhile.
using Settle = std::function<void(CallOutcome)>;

// The sending side of one connection's frame queue; the connection's writer drains it. `push`
// answers false once the writer has ended.
class FrameSender {
 public:
  virtual ~FrameSender() = default;
  virtual bool push(wire::Bytes frame) = 0;
};

class HostLink {
 public:
  // Installs the sender of a new connection with an empty pending table and clears the leaving
  // reason; calls pending on an earlier sender are settled with kHostNotRunning.
  void attach(std::shared_ptr<FrameSender> sender);
  // Drops the sender (the app is no longer linked), rejects every pending call with `text` and
  // returns the leaving reason the host gave on this connection, if any.
  std::optional<std::string> fail_pending(std::string_view text);
  bool linked() const;

  // A call that wants a reply, queued with a fresh id: `settle` gets its outcome exactly once, later;
  // or at once, with kHostNotRunning, when no host is linked or the writer has ended. Whether it
  // was queued.
  bool request(std::string_view label, std::string_view op, nlohmann::json args, Settle settle);
  // A call without a reply; whether it was queued.
  bool notify(std::string_view label, std::string_view op, nlohmann::json args);
  // Any message; whether it was queued.
  bool notify_message(const wire::ClientMsg& msg);
  // Hands a reply to the call waiting for `id`; dropped when none waits.
  void route_reply(std::uint64_t id, CallOutcome outcome);

  void set_leaving(std::string reason);

  std::optional<std::string> window_project(std::string_view label) const;
  void set_window_project(std::string_view label, std::string project_id);
  void forget_window_project(std::string_view label);

 private:
  mutable std::mutex mutex_;  // the link lock: sender and pending table
  std::shared_ptr<FrameSender> sender_;
  std::map<std::uint64_t, Settle> pending_;
  std::atomic<std::uint64_t> counter_{0};
  mutable std::mutex leaving_mutex_;
  std::optional<std::string> leaving_;
  mutable std::mutex projects_mutex_;
  std::map<std::string, std::string, std::less<>> projects_;
};

}  // namespace pellora::app
