#pragma once
// The handoff socket's messages, between `pellora --terminal-exec` (which started a program on a
// console of its own) and the background host that takes the console over. Kind-1 frames of
// compact JSON, tag key "t" first; read strictly like the keeper's messages (a defined key twice, a
// wrong type or an unknown tag fails the message).
//
//   shim -> host:  {"t":"handoff","title":"vim","cwd":"/src"}   (the console's master and the
//                  program's pidfd ride on its first byte; cwd may be null)
//   host -> shim:  {"t":"adopted","sessionId":"..."} or {"t":"refused","error":"..."}
//   shim -> host:  {"t":"exited","code":N}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/expected.h"
#include "wire/frame.h"
#include "wire/strict_json.h"

namespace pellora::wire {

namespace handoff_msg {
struct Handoff {
  std::string title;
  std::optional<std::string> cwd;
  bool operator==(const Handoff&) const = default;
};
struct Adopted {
  std::string session_id;
  bool operator==(const Adopted&) const = default;
};
struct Refused {
  std::string error;
  bool operator==(const Refused&) const = default;
};
struct Exited {
  std::uint32_t code = 0;
  bool operator==(const Exited&) const = default;
};
}  // namespace handoff_msg

struct HandoffMsg {
  using Handoff = handoff_msg::Handoff;
  using Adopted = handoff_msg::Adopted;
  using Refused = handoff_msg::Refused;
  using Exited = handoff_msg::Exited;
  using Message = std::variant<Handoff, Adopted, Refused, Exited>;
  Message msg;
  bool operator==(const HandoffMsg&) const = default;
};

inline constexpr std::string_view kHandoffTags[] = {"handoff", "adopted", "refused", "exited"};
static_assert(std::size(kHandoffTags) == std::variant_size_v<HandoffMsg::Message>);

void write_json(JsonWriter& w, const HandoffMsg& v);
Status<> read_json(strict_json::Value v, HandoffMsg& out);

// The whole kind-1 frame of a message.
Expected<Bytes> encode_handoff_frame(const HandoffMsg& msg);
// A message from a frame's kind and payload: a kind other than 1 or a payload that is not one of
// these messages fails.
Expected<HandoffMsg> decode_handoff_frame(std::uint8_t kind, std::string_view payload);

}  // namespace pellora::wire
