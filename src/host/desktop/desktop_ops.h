#pragma once
// The desktop operations: every named command that the desktop app forwards to the host, with its
// scheduling class, its argument record and its handler, in one table; the intake that puts quick
// calls in arrival order on "desktop-ops" and blocking ones on the blocking pool; and the dispatch
// that decodes the arguments, runs the handler and builds the reply.
//
// Names whose handler is not built yet decode their arguments and then answer
// "{op} is not available yet"; later work only registers handlers (desktop_op_set_handler).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/model/channel.h"
#include "host/desktop/desktop_op_args.h"
#include "platform/expected.h"
#include "wire/frame.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::sessions {

enum class DesktopOpClass : std::uint8_t { Quick, Blocking, Unknown };
// The four tables, tried in this order.
enum class DesktopOpTable : std::uint8_t { Projects, Sessions, Settings, Host };

// A handler: the reply value (JSON null for none) or the error text.
using DesktopOpHandler = std::function<Expected<nlohmann::json>(
    host::HostCore& core, const std::string& label, const DesktopOpArgs& args)>;

struct DesktopOpEntry {
  std::string_view name;
  DesktopOpTable table = DesktopOpTable::Projects;
  DesktopOpClass op_class = DesktopOpClass::Quick;
  const ArgRecord* record = nullptr;  // none: the arguments are never looked at
};

// The whole table, in table order (projects, sessions, settings, host).
const std::vector<DesktopOpEntry>& desktop_op_entries();
// The entry of a name; none for a name no table has.
const DesktopOpEntry* desktop_op_entry(std::string_view op);

// What one table gives back: nothing when the name is not in it, else the value or the error text.
using DesktopOpOutcome = std::optional<Expected<nlohmann::json>>;

DesktopOpClass classify_desktop_op(std::string_view op);

// Decodes the arguments of a known operation; "invalid arguments for {op}: {message}" on failure.
// An operation without a record gets an empty record whatever `args` holds.
Expected<DesktopOpArgs> decode_desktop_op_args(std::string_view op, const nlohmann::json& args);

DesktopOpOutcome dispatch_project_op(host::HostCore& core, const std::string& label,
                                     const std::string& op, const nlohmann::json& args);
DesktopOpOutcome dispatch_session_op(host::HostCore& core, const std::string& label,
                                     const std::string& op, const nlohmann::json& args);
DesktopOpOutcome dispatch_settings_op(host::HostCore& core, const std::string& label,
                                      const std::string& op, const nlohmann::json& args);
DesktopOpOutcome dispatch_host_op(host::HostCore& core, const std::string& label,
                                  const std::string& op, const nlohmann::json& args);

// The four tables in order; "unknown desktop command: {op}" when none has the name.
Expected<nlohmann::json> dispatch_desktop_op(host::HostCore& core, const std::string& label,
                                             const std::string& op, const nlohmann::json& args);

// Puts a handler in place for a name of the table (process-wide); false for an unknown name.
bool desktop_op_set_handler(std::string_view op, DesktopOpHandler handler);
// Puts back the handlers built into this module (tests).
void desktop_op_handlers_reset();

// ---- intake ----

// One call of the desktop app.
struct DesktopCall {
  std::optional<std::uint64_t> id;
  std::string op;
  std::string label;
  nlohmann::json args;  // null when absent
};

// The reply object {"t":"reply","id":..,"ok":..,"err":..} as compact JSON text, keys in that order.
std::string desktop_reply_text(std::uint64_t id, const Expected<nlohmann::json>& outcome);

// Where a call's reply goes: kind-1 frames for the linked app's writer. Built from a channel, or
// from any function that queues a frame (true when queued); copies share the same destination.
class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(Sender<wire::Bytes> channel)  // NOLINT: a channel is a reply queue as it stands
      : send_([channel = std::move(channel)](wire::Bytes frame) {
          return channel.send(std::move(frame));
        }) {}
  explicit ReplySender(std::function<bool(wire::Bytes)> send) : send_(std::move(send)) {}

  bool send(wire::Bytes frame) const { return send_ && send_(std::move(frame)); }

 private:
  std::function<bool(wire::Bytes)> send_;
};
// The "desktop-ops" queue (host_lifecycle's DesktopJob).
using DesktopJobSender = Sender<std::function<void()>>;

// Runs one call and queues its reply when it carries an id.
void run_desktop_op_queued(const std::shared_ptr<host::HostCore>& core, const DesktopCall& call,
                           const ReplySender& replies);
void run_desktop_op_blocking(const std::shared_ptr<host::HostCore>& core, const DesktopCall& call,
                             const ReplySender& replies);

// Intake of one call, on the link's reading task: a blocking call starts a task on the blocking
// pool; a quick or unknown one is queued on "desktop-ops" (dropped when that queue is closed).
void desktop_op_intake(const std::shared_ptr<host::HostCore>& core, const DesktopJobSender& jobs,
                       const ReplySender& replies, DesktopCall call);

}  // namespace pellora::sessions

namespace pellora::sessions {

// Whether each path names something that exists (a leading "~" is the home folder; a blank path
// does not), for the first kPathsExistMax paths; later ones get no answer.
inline constexpr std::size_t kPathsExistMax = 256;
std::vector<bool> paths_exist_answers(const std::vector<std::string>& paths);

}  // namespace pellora::sessions
