#pragma once
// The UI pipe's JSON messages: `ClientMsg` (desktop app to host) and `HostMsg` (host to desktop
// app), tag key "t", with the records inside them. One definition serves the writer on one end and
// the reader on the other.
//
// Writing: compact JSON, the tag first, then every field in declaration order, an absent optional as
// null (ClientWindow's "projectId" excepted: left out when there is none).
// Reading is lenient where the format allows it and strict elsewhere:
//   - unknown keys are skipped at every level; a defined key given twice fails;
//   - an unknown "t" (or "kind" of a Refusal) reads as the family's Unknown whatever else the object
//     holds; an unknown "op" of a WindowOp or "outcome" of an opened message fails the message;
//   - "t" must be present exactly once and be a string; nesting past 127 levels fails;
//   - integers are held to their width and sign; floats take any number but not null;
//   - any-value fields ("args", "ok", "payload") keep what stands there; inside them a repeated key
//     keeps its last value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/expected.h"
#include "wire/build_id.h"
#include "wire/json_writer.h"
#include "wire/strict_json.h"

namespace pellora::wire {

// The application identifier that the desktop app and the host share.
inline constexpr std::string_view kDesktopIdentifier = "com.pellora.desktop";
// The UI pipe's protocol number.
inline constexpr std::uint32_t kDesktopProtocol = 1;

// ---- records ----------------------------------------------------------------------------------

// A window the app has open, as its hello reports it.
struct ClientWindow {
  std::string label;
  bool focused = false;
  std::optional<std::string> project_id;  // the key is left out when there is none
  bool operator==(const ClientWindow&) const = default;
};

// A project window to open again after the app's start.
struct ReopenWindow {
  std::string project_id;
  bool focused = false;
  bool operator==(const ReopenWindow&) const = default;
};

// The app's first message on every connection.
struct Hello {
  std::uint32_t protocol = kDesktopProtocol;
  BuildId build;
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> session_id;
  std::optional<std::string> identifier;
  std::string reason;  // "launch", "relaunch" or "reconnect"; empty when not given
  std::vector<ClientWindow> windows;
  std::optional<std::string> focus_session;
  std::vector<ReopenWindow> reopen;
  bool operator==(const Hello&) const = default;
};

// The kinds of Refusal, named as Refusal::BuildMismatch and so on.
namespace refusal_kind {
struct BuildMismatch {
  bool host_newer = false;
  bool operator==(const BuildMismatch&) const = default;
};
struct WrongSession {
  std::optional<std::uint32_t> host_session;
  bool operator==(const WrongSession&) const = default;
};
struct WrongInstance {
  bool operator==(const WrongInstance&) const = default;
};
struct Busy {
  bool operator==(const Busy&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace refusal_kind

// Why the host does not take a desktop app; tag key "kind".
struct Refusal {
  using BuildMismatch = refusal_kind::BuildMismatch;
  using WrongSession = refusal_kind::WrongSession;
  using WrongInstance = refusal_kind::WrongInstance;
  using Busy = refusal_kind::Busy;
  using Unknown = refusal_kind::Unknown;
  using Reason = std::variant<BuildMismatch, WrongSession, WrongInstance, Busy, Unknown>;
  Reason reason;
  bool operator==(const Refusal&) const = default;
};

// The host's answer to a hello.
struct Welcome {
  std::uint32_t protocol = kDesktopProtocol;
  BuildId build;
  std::uint32_t pid = 0;
  std::optional<std::string> identifier;
  bool accepted = false;  // exactly when there is no refusal
  std::optional<Refusal> refusal;
  bool crash_reports = false;
  bool operator==(const Welcome&) const = default;
};

// Where and how large a new window opens, in logical pixels.
struct Placement {
  std::array<double, 2> size{1320.0, 820.0};
  std::optional<std::array<double, 2>> position;
  bool maximized = false;
  bool operator==(const Placement&) const = default;
};

// A window the host asks the app to open.
struct OpenWindow {
  std::string label;
  std::string title;
  bool may_maximize = false;
  bool visible = false;
  bool focus = false;
  std::optional<Placement> placement;
  bool operator==(const OpenWindow&) const = default;
};

namespace window_op {
struct Unminimize {
  bool operator==(const Unminimize&) const = default;
};
struct Show {
  bool operator==(const Show&) const = default;
};
struct Focus {
  bool operator==(const Focus&) const = default;
};
struct Destroy {
  bool operator==(const Destroy&) const = default;
};
struct SetTitle {
  std::string title;
  bool operator==(const SetTitle&) const = default;
};
}  // namespace window_op

// One operation on a window; tag key "op", no catch-all.
struct WindowOp {
  using Unminimize = window_op::Unminimize;
  using Show = window_op::Show;
  using Focus = window_op::Focus;
  using Destroy = window_op::Destroy;
  using SetTitle = window_op::SetTitle;
  std::variant<Unminimize, Show, Focus, Destroy, SetTitle> op;
  bool operator==(const WindowOp&) const = default;
};

namespace open_outcome {
struct Window {
  bool operator==(const Window&) const = default;
};
struct NoNativeWindow {
  bool operator==(const NoNativeWindow&) const = default;
};
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
}  // namespace open_outcome

// How an open went; tag key "outcome", written inline in the opened message, no catch-all.
struct OpenOutcome {
  using Window = open_outcome::Window;
  using NoNativeWindow = open_outcome::NoNativeWindow;
  using Failed = open_outcome::Failed;
  std::variant<Window, NoNativeWindow, Failed> outcome;
  bool operator==(const OpenOutcome&) const = default;
};

// A window's sampled state, in physical pixels.
struct ObservedWindow {
  bool minimized = false;
  bool maximized = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
  bool operator==(const ObservedWindow&) const = default;
};

// ---- ClientMsg --------------------------------------------------------------------------------

namespace client_msg {
struct Call {
  std::optional<std::uint64_t> id;  // none: no reply is wanted
  std::string op;
  std::string label;
  nlohmann::json args;  // null when not given
  bool operator==(const Call&) const = default;
};
struct Opened {
  std::uint64_t request = 0;
  std::string label;
  OpenOutcome outcome;
  bool operator==(const Opened&) const = default;
};
struct Focused {
  std::string label;
  bool focused = false;
  bool operator==(const Focused&) const = default;
};
struct Geometry {
  ObservedWindow observed;
  bool operator==(const Geometry&) const = default;
};
struct Closed {
  std::string label;
  bool by_user = false;
  bool operator==(const Closed&) const = default;
};
struct Goodbye {
  std::string reason;  // "quit" or "relaunch"
  bool operator==(const Goodbye&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace client_msg

struct ClientMsg {
  using Hello = wire::Hello;
  using Call = client_msg::Call;
  using Opened = client_msg::Opened;
  using Focused = client_msg::Focused;
  using Geometry = client_msg::Geometry;
  using Closed = client_msg::Closed;
  using Goodbye = client_msg::Goodbye;
  using Unknown = client_msg::Unknown;
  using Message = std::variant<Hello, Call, Opened, Focused, Geometry, Closed, Goodbye, Unknown>;
  Message msg;
  bool operator==(const ClientMsg&) const = default;
};

inline constexpr std::string_view kClientMsgTags[] = {"hello",    "call",   "opened",  "focused",
                                                      "geometry", "closed", "goodbye", "unknown"};
static_assert(std::size(kClientMsgTags) == std::variant_size_v<ClientMsg::Message>);

// ---- HostMsg ----------------------------------------------------------------------------------

namespace host_msg {
struct Reply {
  std::uint64_t id = 0;
  nlohmann::json ok;                // the result on success (null: none or a null result)
  std::optional<std::string> err;  // the error text on failure
  bool operator==(const Reply&) const = default;
};
struct Event {
  std::string event;
  std::optional<std::string> label;  // none: every window
  nlohmann::json payload;
  bool operator==(const Event&) const = default;
};
struct Open {
  std::uint64_t request = 0;
  OpenWindow window;
  bool operator==(const Open&) const = default;
};
struct Window {
  std::string label;
  std::vector<WindowOp> ops;
  bool operator==(const Window&) const = default;
};
struct Taskbar {
  std::string label;
  std::uint8_t state = 0;
  std::uint32_t progress = 0;
  bool operator==(const Taskbar&) const = default;
};
struct ClearTaskbar {
  std::string label;
  bool operator==(const ClearTaskbar&) const = default;
};
struct Leaving {
  std::string reason;  // "handoff" or "exit"
  bool operator==(const Leaving&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace host_msg

struct HostMsg {
  using Welcome = wire::Welcome;
  using Reply = host_msg::Reply;
  using Event = host_msg::Event;
  using Open = host_msg::Open;
  using Window = host_msg::Window;
  using Taskbar = host_msg::Taskbar;
  using ClearTaskbar = host_msg::ClearTaskbar;
  using Leaving = host_msg::Leaving;
  using Unknown = host_msg::Unknown;
  using Message =
      std::variant<Welcome, Reply, Event, Open, Window, Taskbar, ClearTaskbar, Leaving, Unknown>;
  Message msg;
  bool operator==(const HostMsg&) const = default;
};

inline constexpr std::string_view kHostMsgTags[] = {
    "welcome", "reply", "event", "open", "window", "taskbar", "clearTaskbar", "leaving", "unknown"};
static_assert(std::size(kHostMsgTags) == std::variant_size_v<HostMsg::Message>);

// ---- writing and reading ----------------------------------------------------------------------

void write_json(JsonWriter& w, const ClientWindow& v);
void write_json(JsonWriter& w, const ReopenWindow& v);
void write_json(JsonWriter& w, const Refusal& v);
void write_json(JsonWriter& w, const Placement& v);
void write_json(JsonWriter& w, const OpenWindow& v);
void write_json(JsonWriter& w, const WindowOp& v);
void write_json(JsonWriter& w, const ObservedWindow& v);
// The hello and welcome messages: "t" first, then the record's keys.
void write_json(JsonWriter& w, const Hello& v);
void write_json(JsonWriter& w, const Welcome& v);
void write_json(JsonWriter& w, const ClientMsg& v);
void write_json(JsonWriter& w, const HostMsg& v);

Status<> read_json(strict_json::Value v, ClientWindow& out);
Status<> read_json(strict_json::Value v, ReopenWindow& out);
Status<> read_json(strict_json::Value v, Refusal& out);
Status<> read_json(strict_json::Value v, Placement& out);
Status<> read_json(strict_json::Value v, OpenWindow& out);
Status<> read_json(strict_json::Value v, WindowOp& out);
Status<> read_json(strict_json::Value v, ObservedWindow& out);
// The fields of the record inside a hello or welcome message object ("t" is not looked at).
Status<> read_json(strict_json::Value v, Hello& out);
Status<> read_json(strict_json::Value v, Welcome& out);
Status<> read_json(strict_json::Value v, ClientMsg& out);
Status<> read_json(strict_json::Value v, HostMsg& out);

// The event message {"t":"event","event","label","payload"} written from its parts, so that a large
// payload is not copied into a HostMsg first; a null label means every window.
void write_event_message(JsonWriter& w, std::string_view event, const std::string* label,
                         const nlohmann::json& payload);

// The text of one kind-1 frame as a message; the failure says what was wrong.
Expected<ClientMsg> client_msg_from_json(std::string_view text);
Expected<HostMsg> host_msg_from_json(std::string_view text);

std::string_view client_msg_tag(const ClientMsg& m);
std::string_view host_msg_tag(const HostMsg& m);

// A readable form of a refusal for log lines: its kind and fields.
std::string refusal_describe(const Refusal& r);

}  // namespace pellora::wire
