/*
 * Converts handoff messages to and from JSON and frames. A type's place in the variant ties the
 * parts together: writing uses the active index to pick the tag, and reading finds the tag and
 * calls the reader at the same index in kReaders. A new message type therefore needs its tag at
 * the matching position in kHandoffTags and its own write_fields and read_fields_of overloads.
 */
#include "wire/handoff_messages.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace pellora::wire {

using strict_json::optional;
using strict_json::read_fields;
using strict_json::required;
using strict_json::Value;

namespace {

void write_fields(JsonWriter& w, const HandoffMsg::Handoff& m) {
  w.field("title", m.title).field("cwd", m.cwd);
}
void write_fields(JsonWriter& w, const HandoffMsg::Adopted& m) { w.field("sessionId", m.session_id); }
void write_fields(JsonWriter& w, const HandoffMsg::Refused& m) { w.field("error", m.error); }
void write_fields(JsonWriter& w, const HandoffMsg::Exited& m) { w.field("code", m.code); }

Status<> read_fields_of(Value v, HandoffMsg::Handoff& m) {
  return read_fields(v, {required("title", m.title), optional("cwd", m.cwd)});
}
Status<> read_fields_of(Value v, HandoffMsg::Adopted& m) {
  return read_fields(v, {required("sessionId", m.session_id)});
}
Status<> read_fields_of(Value v, HandoffMsg::Refused& m) {
  return read_fields(v, {required("error", m.error)});
}
Status<> read_fields_of(Value v, HandoffMsg::Exited& m) {
  return read_fields(v, {required("code", m.code)});
}

// Fills a fresh message and moves it into out only on success, so a failed read leaves out as it
// was.
template <std::size_t I>
Status<> read_alternative(Value v, HandoffMsg& out) {
  std::variant_alternative_t<I, HandoffMsg::Message> m{};
  if (auto st = read_fields_of(v, m); !st) return st;
  out.msg = std::move(m);
  return Ok{};
}

using AlternativeReader = Status<> (*)(Value, HandoffMsg&);

// One reader for each alternative, generated from its index: entry 3 is read_alternative<3>, which
// reads Exited.
constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<AlternativeReader, sizeof...(I)>{&read_alternative<I>...};
}(std::make_index_sequence<std::variant_size_v<HandoffMsg::Message>>{});

}  // namespace

void write_json(JsonWriter& w, const HandoffMsg& v) {
  // An Adopted message has index 1 and so gets the tag "adopted".
  w.begin_object().field("t", kHandoffTags[v.msg.index()]);
  std::visit([&](const auto& m) { write_fields(w, m); }, v.msg);
  w.end_object();
}

Status<> read_json(Value v, HandoffMsg& out) {
  auto tag = strict_json::read_tag(v, "t");
  if (!tag) return unexpected(std::move(tag).error());
  for (std::size_t i = 0; i < kReaders.size(); ++i) {
    if (kHandoffTags[i] == *tag) {
      if (auto st = kReaders[i](v, out); !st) {
        return unexpected(fmt::format("a \"{}\" message: {}", *tag, st.error()));
      }
      return Ok{};
    }
  }
  return unexpected(fmt::format("\"{}\" is not a handoff message", *tag));
}

Expected<Bytes> encode_handoff_frame(const HandoffMsg& msg) {
  return encode_json_frame([&](JsonWriter& w) { write_json(w, msg); });
}

Expected<HandoffMsg> decode_handoff_frame(std::uint8_t kind, std::string_view payload) {
  // The kind is tested before any parsing, so a Data frame is refused without its bytes being read
  // as JSON.
  if (kind != static_cast<std::uint8_t>(FrameKind::Message)) {
    return unexpected(fmt::format("a frame of kind {} is not a message", kind));
  }
  return strict_json::read_text<HandoffMsg>(payload);
}

}  // namespace pellora::wire
