/*
 * Translates keeper messages to and from JSON. A message is one flat object: the key "t" names the
 * alternative held by the variant, and that alternative's fields stand beside it. Writing visits
 * the variant and picks a write_fields overload by type; reading looks the tag up in kControlTags
 * and calls the reader at the same index in kReaders, which uses the matching read_fields_of. The
 * order of the tags must therefore follow the order of the variant's alternatives, and a message's
 * two overloads must agree on their keys.
 */
#include "wire/control.h"

#include <array>
#include <type_traits>

#include <fmt/format.h>

namespace pellora::wire {

using strict_json::defaulted;
using strict_json::optional;
using strict_json::read_fields;
using strict_json::required;
using strict_json::Value;

// ---- records -------------------------------------------------------------------------------------

void write_json(JsonWriter& w, const SessionInfo& v) {
  w.begin_object()
      .field("id", v.id)
      .field("pid", v.pid)
      .field("cols", v.cols)
      .field("rows", v.rows)
      .field("meta", v.meta)
      .field("exited", v.exited)
      .end_object();
}

// A session may come without pid or exited; the other four keys must be there.
Status<> read_json(Value v, SessionInfo& out) {
  return read_fields(v, {required("id", out.id), optional("pid", out.pid),
                         required("cols", out.cols), required("rows", out.rows),
                         required("meta", out.meta), optional("exited", out.exited)});
}

void write_json(JsonWriter& w, const GridEpoch& v) {
  w.begin_object().field("offset", v.offset).field("cols", v.cols).field("rows", v.rows).end_object();
}

// All three keys are required, so a missing offset is an error and is not taken as 0.
Status<> read_json(Value v, GridEpoch& out) {
  return read_fields(v, {required("offset", out.offset), required("cols", out.cols),
                         required("rows", out.rows)});
}

void write_json(JsonWriter& w, KeeperRole v) { w.string(v == KeeperRole::App ? "app" : "replace"); }

// The match is exact and case-sensitive: "app" gives App, while "App" fails with the text "App" is
// not a role, the name in quotes. On failure out keeps its earlier value.
Status<> read_json(Value v, KeeperRole& out) {
  std::string role;
  if (auto st = strict_json::read_string(v, role); !st) return st;
  if (role == "app") {
    out = KeeperRole::App;
  } else if (role == "replace") {
    out = KeeperRole::Replace;
  } else {
    return unexpected(fmt::format("\"{}\" is not a role", role));
  }
  return Ok{};
}

// ---- the fields of each message ------------------------------------------------------------------

namespace {

void write_fields(JsonWriter& w, const Control::Hello& m) {
  w.field("protocol", m.protocol).field("role", m.role).field("pid", m.pid).field("exe", m.exe);
  // An empty relaunch is left out of the object, so the reader has to accept a Hello without that
  // key; making it required there would reject what this writes.
  if (!m.relaunch.empty()) w.field("relaunch", m.relaunch);
}
Status<> read_fields_of(Value v, Control::Hello& m) {
  return read_fields(v, {required("protocol", m.protocol), required("role", m.role),
                         required("pid", m.pid), required("exe", m.exe),
                         defaulted("relaunch", m.relaunch)});
}

// The JSON keys are spelled apart from the member names (hostPid for host_pid). A member can be
// renamed freely, but a key has to change in the writer, the reader and the peer together.
void write_fields(JsonWriter& w, const Control::Welcome& m) {
  w.field("protocol", m.protocol)
      .field("hostPid", m.host_pid)
      .field("hostExe", m.host_exe)
      .field("appPid", m.app_pid)
      .field("sessions", m.sessions);
}
Status<> read_fields_of(Value v, Control::Welcome& m) {
  return read_fields(v, {required("protocol", m.protocol), required("hostPid", m.host_pid),
                         required("hostExe", m.host_exe), optional("appPid", m.app_pid),
                         required("sessions", m.sessions)});
}

void write_fields(JsonWriter& w, const Control::Spawn& m) {
  w.field("req", m.req)
      .field("id", m.id)
      .field("argv", m.argv)
      .field("cwd", m.cwd)
      .field("env", m.env)
      .field("cols", m.cols)
      .field("rows", m.rows)
      .field("meta", m.meta);
}
// Only cwd may be missing. An empty env still has to be sent, since its key is required.
Status<> read_fields_of(Value v, Control::Spawn& m) {
  return read_fields(v, {required("req", m.req), required("id", m.id), required("argv", m.argv),
                         optional("cwd", m.cwd), required("env", m.env), required("cols", m.cols),
                         required("rows", m.rows), required("meta", m.meta)});
}

void write_fields(JsonWriter& w, const Control::Attach& m) { w.field("id", m.id); }
// Attach, Kill and Close have the same single key, so nothing but the tag tells them apart on the
// wire.
Status<> read_fields_of(Value v, Control::Attach& m) {
  return read_fields(v, {required("id", m.id)});
}

void write_fields(JsonWriter& w, const Control::Resize& m) {
  w.field("id", m.id).field("cols", m.cols).field("rows", m.rows);
}
Status<> read_fields_of(Value v, Control::Resize& m) {
  return read_fields(v, {required("id", m.id), required("cols", m.cols), required("rows", m.rows)});
}

void write_fields(JsonWriter& w, const Control::Kill& m) { w.field("id", m.id); }
Status<> read_fields_of(Value v, Control::Kill& m) {
  return read_fields(v, {required("id", m.id)});
}

void write_fields(JsonWriter& w, const Control::Close& m) { w.field("id", m.id); }
Status<> read_fields_of(Value v, Control::Close& m) {
  return read_fields(v, {required("id", m.id)});
}

void write_fields(JsonWriter& w, const Control::SetMeta& m) {
  w.field("id", m.id).field("meta", m.meta);
}
Status<> read_fields_of(Value v, Control::SetMeta& m) {
  return read_fields(v, {required("id", m.id), required("meta", m.meta)});
}

void write_fields(JsonWriter& w, const Control::Shutdown& m) { w.field("killAll", m.kill_all); }
Status<> read_fields_of(Value v, Control::Shutdown& m) {
  return read_fields(v, {required("killAll", m.kill_all)});
}

void write_fields(JsonWriter& w, const Control::Refresh& m) { w.field("appPid", m.app_pid); }
// appPid is required here, while Welcome, HandoffStarted and Refreshing accept a message without
// it.
Status<> read_fields_of(Value v, Control::Refresh& m) {
  return read_fields(v, {required("appPid", m.app_pid)});
}

void write_fields(JsonWriter& w, const Control::Adopt& m) {
  w.field("req", m.req)
      .field("id", m.id)
      .field("reader", m.reader)
      .field("writer", m.writer)
      .field("signal", m.signal)
      .field("reference", m.reference)
      .field("server", m.server)
      .field("client", m.client)
      .field("clientWait", m.client_wait)
      .field("cols", m.cols)
      .field("rows", m.rows)
      .field("meta", m.meta);
}
// Unlike in Spawn, every key is required: a message that lacks even one of the handle-like keys,
// such as clientWait, is refused as a whole.
Status<> read_fields_of(Value v, Control::Adopt& m) {
  return read_fields(
      v, {required("req", m.req), required("id", m.id), required("reader", m.reader),
          required("writer", m.writer), required("signal", m.signal),
          required("reference", m.reference), required("server", m.server),
          required("client", m.client), required("clientWait", m.client_wait),
          required("cols", m.cols), required("rows", m.rows), required("meta", m.meta)});
}

void write_fields(JsonWriter& w, const Control::Spawned& m) {
  w.field("req", m.req).field("pid", m.pid).field("error", m.error);
}
// Spawn and Adopt carry a req key too, which is what can tie this message to one of them. pid and
// error are read independently, so a message with just one of the two is accepted.
Status<> read_fields_of(Value v, Control::Spawned& m) {
  return read_fields(v, {required("req", m.req), optional("pid", m.pid), optional("error", m.error)});
}

void write_fields(JsonWriter& w, const Control::Exited& m) {
  w.field("id", m.id).field("code", m.code);
}
Status<> read_fields_of(Value v, Control::Exited& m) {
  return read_fields(v, {required("id", m.id), required("code", m.code)});
}

void write_fields(JsonWriter& w, const Control::Grids& m) {
  w.field("id", m.id).field("grids", m.grids);
}
Status<> read_fields_of(Value v, Control::Grids& m) {
  return read_fields(v, {required("id", m.id), required("grids", m.grids)});
}

void write_fields(JsonWriter& w, const Control::Resized& m) {
  w.field("id", m.id).field("cols", m.cols).field("rows", m.rows);
}
// The same keys as Resize, under another tag; a change to the shape of one does not carry over to
// the other.
Status<> read_fields_of(Value v, Control::Resized& m) {
  return read_fields(v, {required("id", m.id), required("cols", m.cols), required("rows", m.rows)});
}

void write_fields(JsonWriter& w, const Control::HandoffStarted& m) {
  w.field("appPid", m.app_pid);
}
Status<> read_fields_of(Value v, Control::HandoffStarted& m) {
  return read_fields(v, {optional("appPid", m.app_pid)});
}

void write_fields(JsonWriter& w, const Control::Refreshing& m) { w.field("appPid", m.app_pid); }
Status<> read_fields_of(Value v, Control::Refreshing& m) {
  return read_fields(v, {optional("appPid", m.app_pid)});
}

// Messages without fields: any keys beside the tag are ignored.
template <class M>
  requires std::is_empty_v<M>
void write_fields(JsonWriter&, const M&) {}
// The constraint admits only types without data members. A message that gains its first field
// stops matching and no longer compiles until it has its own write_fields and read_fields_of, so a
// new field cannot be dropped silently.
template <class M>
  requires std::is_empty_v<M>
Status<> read_fields_of(Value, M&) {
  return Ok{};
}

// Reads the alternative at index I. The fields go into a fresh local value that is moved into out
// only on success, so a message that fails halfway leaves out.msg as it was. Value-initialising m
// gives plain fields a defined value when their key is absent.
template <std::size_t I>
Status<> read_alternative(Value v, Control& out) {
  std::variant_alternative_t<I, Control::Message> m{};
  if (auto st = read_fields_of(v, m); !st) return st;
  out.msg = std::move(m);
  return Ok{};
}

using AlternativeReader = Status<> (*)(Value, Control&);

// One reader for each alternative, in the variant's order, built at compile time. A variant of
// three would give read_alternative<0>, <1> and <2>, so entry i always fills alternative i and a
// new alternative gets its entry by itself.
constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<AlternativeReader, sizeof...(I)>{&read_alternative<I>...};
}(std::make_index_sequence<std::variant_size_v<Control::Message>>{});

}  // namespace

std::string_view control_tag(const Control& control) { return kControlTags[control.msg.index()]; }

void write_json(JsonWriter& w, const Control& v) {
  // The tag and the fields share one object, so no message may have a field called "t".
  w.begin_object().field("t", control_tag(v));
  std::visit([&](const auto& m) { write_fields(w, m); }, v.msg);
  w.end_object();
}

// The tag is read first because it decides which fields to expect. The chosen reader then gets the
// same whole object, with the tag still in it, so the place of "t" among the keys does not matter.
Status<> read_json(Value v, Control& out) {
  auto tag = strict_json::read_tag(v, "t");
  if (!tag) return unexpected(std::move(tag).error());
  for (std::size_t i = 0; i < kReaders.size(); ++i) {
    // The index found among the tags is used directly in kReaders; if the two orders differed, a
    // message would be read as another type.
    if (kControlTags[i] == *tag) {
      if (auto st = kReaders[i](v, out); !st) {
        // The tag is put in front of the reader's error, so that a complaint about a key such as
        // id, which many messages share, shows which message it was in.
        return unexpected(fmt::format("a \"{}\" message: {}", *tag, st.error()));
      }
      return Ok{};
    }
  }
  // An unknown tag is an error for the caller to handle, not a message that is skipped.
  return unexpected(fmt::format("\"{}\" is not a keeper message", *tag));
}

std::string control_to_json(const Control& control) { return to_json_text(control); }

// Bad text comes back as the error of the Expected, so the caller never gets a partly filled
// Control.
Expected<Control> control_from_json(std::string_view text) {
  return strict_json::read_text<Control>(text);
}

}  // namespace pellora::wire
