#pragma once
// The keeper pipe's JSON messages: the `Control` family (tag key "t"), with `SessionInfo` and
// `GridEpoch`.
//
// Writing: compact JSON, "t" first, then the fields in declaration order; an optional field without a
// value is null, except hello's "relaunch", which is left out when empty.
// Reading is strict: the tag may stand anywhere and unknown keys are ignored, but a missing required
// field, a key given twice, a wrong JSON type, a number outside its width, an unknown tag, trailing
// text or nesting past 127 levels makes the message unreadable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/expected.h"
#include "wire/json_writer.h"
#include "wire/strict_json.h"

namespace pellora::wire {

// The keeper protocol number that both ends announce.
inline constexpr std::uint32_t kKeeperProtocol = 5;
// The handle value of a console handle that the console did not provide.
inline constexpr std::uint64_t kAbsentHandle = 18'446'744'073'709'551'615ULL;

// A session as the keeper lists it in welcome.
struct SessionInfo {
  std::string id;
  std::optional<std::uint32_t> pid;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string meta;                     // the host's opaque text
  std::optional<std::uint32_t> exited;  // exit code once the process has ended

  bool operator==(const SessionInfo&) const = default;
};

// The grid of a session's output from one stream offset on.
struct GridEpoch {
  std::uint64_t offset = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  bool operator==(const GridEpoch&) const = default;
};

// What a connection wants to be: the attached host, or a side connection for beginHandoff/refresh.
enum class KeeperRole : std::uint8_t { App, Replace };

// The messages of the Control family, named as Control::Hello, Control::Spawn and so on.
namespace control_msg {

struct Hello {
  std::uint32_t protocol = 0;
  KeeperRole role = KeeperRole::App;
  std::uint32_t pid = 0;
  std::string exe;
  std::vector<std::string> relaunch;
  bool operator==(const Hello&) const = default;
};

struct Welcome {
  std::uint32_t protocol = 0;
  std::uint32_t host_pid = 0;
  std::string host_exe;
  std::optional<std::uint32_t> app_pid;
  std::vector<SessionInfo> sessions;
  bool operator==(const Welcome&) const = default;
};

struct Busy {
  bool operator==(const Busy&) const = default;
};

struct Spawn {
  std::uint64_t req = 0;
  std::string id;
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string meta;
  bool operator==(const Spawn&) const = default;
};

struct Attach {
  std::string id;
  bool operator==(const Attach&) const = default;
};

struct Resize {
  std::string id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const Resize&) const = default;
};

struct Kill {
  std::string id;
  bool operator==(const Kill&) const = default;
};

struct Close {
  std::string id;
  bool operator==(const Close&) const = default;
};

struct SetMeta {
  std::string id;
  std::string meta;
  bool operator==(const SetMeta&) const = default;
};

struct Shutdown {
  bool kill_all = false;
  bool operator==(const Shutdown&) const = default;
};

struct HandoffReady {
  bool operator==(const HandoffReady&) const = default;
};

struct BeginHandoff {
  bool operator==(const BeginHandoff&) const = default;
};

struct Refresh {
  std::uint32_t app_pid = 0;
  bool operator==(const Refresh&) const = default;
};

struct Adopt {
  std::uint64_t req = 0;
  std::string id;
  std::uint64_t reader = 0;
  std::uint64_t writer = 0;
  std::uint64_t signal = 0;
  std::uint64_t reference = 0;
  std::uint64_t server = 0;
  std::uint64_t client = 0;
  std::uint64_t client_wait = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string meta;
  bool operator==(const Adopt&) const = default;
};

struct Spawned {
  std::uint64_t req = 0;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> error;
  bool operator==(const Spawned&) const = default;
};

struct Exited {
  std::string id;
  std::uint32_t code = 0;
  bool operator==(const Exited&) const = default;
};

struct PrepareHandoff {
  bool operator==(const PrepareHandoff&) const = default;
};

struct Grids {
  std::string id;
  std::vector<GridEpoch> grids;
  bool operator==(const Grids&) const = default;
};

struct Resized {
  std::string id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const Resized&) const = default;
};

struct HandoffStarted {
  std::optional<std::uint32_t> app_pid;
  bool operator==(const HandoffStarted&) const = default;
};

struct Refreshing {
  std::optional<std::uint32_t> app_pid;
  bool operator==(const Refreshing&) const = default;
};

}  // namespace control_msg

struct Control {
  using Hello = control_msg::Hello;
  using Welcome = control_msg::Welcome;
  using Busy = control_msg::Busy;
  using Spawn = control_msg::Spawn;
  using Attach = control_msg::Attach;
  using Resize = control_msg::Resize;
  using Kill = control_msg::Kill;
  using Close = control_msg::Close;
  using SetMeta = control_msg::SetMeta;
  using Shutdown = control_msg::Shutdown;
  using HandoffReady = control_msg::HandoffReady;
  using BeginHandoff = control_msg::BeginHandoff;
  using Refresh = control_msg::Refresh;
  using Adopt = control_msg::Adopt;
  using Spawned = control_msg::Spawned;
  using Exited = control_msg::Exited;
  using PrepareHandoff = control_msg::PrepareHandoff;
  using Grids = control_msg::Grids;
  using Resized = control_msg::Resized;
  using HandoffStarted = control_msg::HandoffStarted;
  using Refreshing = control_msg::Refreshing;

  // In declaration order; the index of each is its place in kControlTags.
  using Message = std::variant<Hello, Welcome, Busy, Spawn, Attach, Resize, Kill, Close, SetMeta,
                               Shutdown, HandoffReady, BeginHandoff, Refresh, Adopt, Spawned, Exited,
                               PrepareHandoff, Grids, Resized, HandoffStarted, Refreshing>;
  Message msg;

  bool operator==(const Control&) const = default;
};

// The "t" value of each message, in declaration order.
inline constexpr std::string_view kControlTags[] = {
    "hello",          "welcome",  "busy",     "spawn",          "attach",       "resize",
    "kill",           "close",    "setMeta",  "shutdown",       "handoffReady", "beginHandoff",
    "refresh",        "adopt",    "spawned",  "exited",         "prepareHandoff", "grids",
    "resized",        "handoffStarted", "refreshing"};
static_assert(std::size(kControlTags) == std::variant_size_v<Control::Message>);

std::string_view control_tag(const Control& control);

void write_json(JsonWriter& w, const SessionInfo& v);
void write_json(JsonWriter& w, const GridEpoch& v);
void write_json(JsonWriter& w, KeeperRole v);
void write_json(JsonWriter& w, const Control& v);

Status<> read_json(strict_json::Value v, SessionInfo& out);
Status<> read_json(strict_json::Value v, GridEpoch& out);
Status<> read_json(strict_json::Value v, KeeperRole& out);
Status<> read_json(strict_json::Value v, Control& out);

// The compact JSON text of a message.
std::string control_to_json(const Control& control);
// Reads one message from its JSON text; a failure says why the message is unreadable.
Expected<Control> control_from_json(std::string_view text);

}  // namespace pellora::wire
