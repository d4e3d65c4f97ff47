/*
 * Converts the UI pipe's messages and their nested records to and from JSON. Writers emit one
 * object per value, with a tag member beside the fields where the value is one of several
 * alternatives. Readers go the other way: the text is parsed into a document, the tag is looked
 * up, and a second pass over the same object fills a fresh record that is moved into the result
 * only on success. Unrecognised message tags and refusal kinds become Unknown, whereas
 * unrecognised window operations and open outcomes are errors. Writer and reader share their key
 * strings only by spelling, so a key must be changed in both.
 */
#include "wire/ui_messages.h"

#include <fmt/format.h>

namespace pellora::wire {

namespace sj = strict_json;
using sj::Value;

namespace {

// Puts the message's tag in front of a failure, so an error from a nested record still tells which
// message it came from: a failure in "closed" begins with: a "closed" message. Success passes
// through untouched.
Status<> in_message(std::string_view tag, Status<> st) {
  if (st) return st;
  return unexpected(fmt::format("a \"{}\" message: {}", tag, st.error()));
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------

void write_json(JsonWriter& w, const ClientWindow& v) {
  w.begin_object().field("label", v.label).field("focused", v.focused);
  // An absent project id leaves the key out altogether. The reader accepts that as well as an
  // explicit null.
  if (v.project_id) w.field("projectId", *v.project_id);
  w.end_object();
}

Status<> read_json(Value v, ClientWindow& out) {
  // A missing "focused" keeps whatever out already holds, while a null there is an error. The
  // optional project id must be empty on entry, so pass a freshly made record.
  return sj::read_fields(v, {sj::required("label", out.label), sj::defaulted("focused", out.focused),
                             sj::optional("projectId", out.project_id)});
}

void write_json(JsonWriter& w, const ReopenWindow& v) {
  w.begin_object().field("projectId", v.project_id).field("focused", v.focused).end_object();
}

Status<> read_json(Value v, ReopenWindow& out) {
  // Unlike in ClientWindow, the project id is required here, and null does not count as one.
  return sj::read_fields(
      v, {sj::required("projectId", out.project_id), sj::defaulted("focused", out.focused)});
}

void write_json(JsonWriter& w, const Refusal& v) {
  w.begin_object();
  // The reason's own fields go into the same object as "kind", not into a nested one. That is why
  // the reader can run read_fields on the very value it took the tag from.
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Refusal::BuildMismatch>) {
          w.field("kind", "buildMismatch").field("hostNewer", r.host_newer);
        } else if constexpr (std::is_same_v<R, Refusal::WrongSession>) {
          w.field("kind", "wrongSession").field("hostSession", r.host_session);
        } else if constexpr (std::is_same_v<R, Refusal::WrongInstance>) {
          w.field("kind", "wrongInstance");
        } else if constexpr (std::is_same_v<R, Refusal::Busy>) {
          w.field("kind", "busy");
        } else {
          // The reader has no branch for "unknown", so it falls through to Unknown there and the
          // value survives a round trip.
          w.field("kind", "unknown");
        }
      },
      v.reason);
  w.end_object();
}

// The tag is read first to choose the alternative, then read_fields goes over the same object and
// skips "kind" as a key it was not given. Alternatives without fields ignore whatever other
// members are present.
Status<> read_json(Value v, Refusal& out) {
  auto kind = sj::read_tag(v, "kind");
  if (!kind) return unexpected(std::move(kind).error());
  if (*kind == "buildMismatch") {
    Refusal::BuildMismatch r;
    if (auto st = sj::read_fields(v, {sj::required("hostNewer", r.host_newer)}); !st) return st;
    out.reason = r;
  } else if (*kind == "wrongSession") {
    Refusal::WrongSession r;
    if (auto st = sj::read_fields(v, {sj::optional("hostSession", r.host_session)}); !st) return st;
    out.reason = r;
  } else if (*kind == "wrongInstance") {
    out.reason = Refusal::WrongInstance{};
  } else if (*kind == "busy") {
    out.reason = Refusal::Busy{};
  } else {
    // A kind this build does not know is accepted, so the refusal itself still gets through; the
    // text of the kind is not kept.
    out.reason = Refusal::Unknown{};
  }
  return Ok{};
}

// Gives a one-line text for people, not for the wire: nothing here reads it back. A build mismatch
// with host_newer true becomes BuildMismatch { host_newer: true }.
std::string refusal_describe(const Refusal& r) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Refusal::BuildMismatch>) {
          return fmt::format("BuildMismatch {{ host_newer: {} }}", k.host_newer);
        } else if constexpr (std::is_same_v<K, Refusal::WrongSession>) {
          // Doubled braces are fmt's escape for a single one. The other arm is a plain string that
          // fmt never sees, so its braces are single.
          return k.host_session ? fmt::format("WrongSession {{ host_session: {} }}", *k.host_session)
                                : std::string("WrongSession { host_session: none }");
        } else if constexpr (std::is_same_v<K, Refusal::WrongInstance>) {
          return "WrongInstance";
        } else if constexpr (std::is_same_v<K, Refusal::Busy>) {
          return "Busy";
        } else {
          return "Unknown";
        }
      },
      r.reason);
}

void write_json(JsonWriter& w, const Placement& v) {
  w.begin_object()
      .field("size", v.size)
      .field("position", v.position)
      .field("maximized", v.maximized)
      .end_object();
}

Status<> read_json(Value v, Placement& out) {
  // A position that is missing or null leaves out.position empty, but size and maximized must both
  // be there.
  return sj::read_fields(v, {sj::required("size", out.size), sj::optional("position", out.position),
                             sj::required("maximized", out.maximized)});
}

void write_json(JsonWriter& w, const OpenWindow& v) {
  w.begin_object()
      .field("label", v.label)
      .field("title", v.title)
      .field("mayMaximize", v.may_maximize)
      .field("visible", v.visible)
      .field("focus", v.focus)
      .field("placement", v.placement)
      .end_object();
}

Status<> read_json(Value v, OpenWindow& out) {
  // The three flags have no fallback: leaving one out fails the whole record instead of reading as
  // false. Only the placement may be missing or null.
  return sj::read_fields(v, {sj::required("label", out.label), sj::required("title", out.title),
                             sj::required("mayMaximize", out.may_maximize),
                             sj::required("visible", out.visible), sj::required("focus", out.focus),
                             sj::optional("placement", out.placement)});
}

void write_json(JsonWriter& w, const WindowOp& v) {
  w.begin_object();
  std::visit(
      [&](const auto& op) {
        using O = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<O, WindowOp::Unminimize>) {
          w.field("op", "unminimize");
        } else if constexpr (std::is_same_v<O, WindowOp::Show>) {
          w.field("op", "show");
        } else if constexpr (std::is_same_v<O, WindowOp::Focus>) {
          w.field("op", "focus");
        } else if constexpr (std::is_same_v<O, WindowOp::Destroy>) {
          w.field("op", "destroy");
        } else {
          // This else stands for SetTitle alone, because it uses op.title. A new alternative needs
          // its own branch above it, and a matching one in the reader.
          w.field("op", "setTitle").field("title", op.title);
        }
      },
      v.op);
  w.end_object();
}

// Stricter than the Refusal reader: an operation that is not listed fails instead of being
// skipped. When operations are read as elements of a vector, one unknown name therefore fails the
// whole vector, with its item index in the error.
Status<> read_json(Value v, WindowOp& out) {
  auto op = sj::read_tag(v, "op");
  if (!op) return unexpected(std::move(op).error());
  if (*op == "unminimize") {
    out.op = WindowOp::Unminimize{};
  } else if (*op == "show") {
    out.op = WindowOp::Show{};
  } else if (*op == "focus") {
    out.op = WindowOp::Focus{};
  } else if (*op == "destroy") {
    out.op = WindowOp::Destroy{};
  } else if (*op == "setTitle") {
    // The title is read into a local first, so a missing or mistyped one returns before out.op is
    // touched.
    WindowOp::SetTitle set;
    if (auto st = sj::read_fields(v, {sj::required("title", set.title)}); !st) return st;
    out.op = std::move(set);
  } else {
    return unexpected(fmt::format("\"{}\" is not a window operation", *op));
  }
  return Ok{};
}

void write_json(JsonWriter& w, const ObservedWindow& v) {
  w.begin_object()
      .field("minimized", v.minimized)
      .field("maximized", v.maximized)
      .field("x", v.x)
      .field("y", v.y)
      .field("width", v.width)
      .field("height", v.height)
      .field("scaleFactor", v.scale_factor)
      .end_object();
}

Status<> read_json(Value v, ObservedWindow& out) {
  // All seven members are required, so a window is never taken over with part of its geometry left
  // at initial values.
  return sj::read_fields(
      v, {sj::required("minimized", out.minimized), sj::required("maximized", out.maximized),
          sj::required("x", out.x), sj::required("y", out.y), sj::required("width", out.width),
          sj::required("height", out.height), sj::required("scaleFactor", out.scale_factor)});
}

// ---- hello and welcome --------------------------------------------------------------------------

namespace {

// Writes members only. The caller must already have opened the object and must close it, which
// lets the tag come first.
void write_hello_fields(JsonWriter& w, const Hello& v) {
  w.field("protocol", v.protocol)
      .field("build", v.build)
      .field("pid", v.pid)
      .field("sessionId", v.session_id)
      .field("identifier", v.identifier)
      .field("reason", v.reason)
      .field("windows", v.windows)
      .field("focusSession", v.focus_session)
      .field("reopen", v.reopen);
}

// Like write_hello_fields, this needs an object that is already open and leaves it open.
void write_welcome_fields(JsonWriter& w, const Welcome& v) {
  w.field("protocol", v.protocol)
      .field("build", v.build)
      .field("pid", v.pid)
      .field("identifier", v.identifier)
      .field("accepted", v.accepted)
      .field("refusal", v.refusal)
      .field("crashReports", v.crash_reports);
}

}  // namespace

void write_json(JsonWriter& w, const Hello& v) {
  w.begin_object().field("t", "hello");
  write_hello_fields(w, v);
  w.end_object();
}

void write_json(JsonWriter& w, const Welcome& v) {
  w.begin_object().field("t", "welcome");
  write_welcome_fields(w, v);
  w.end_object();
}

// Does not look at "t": the tag is skipped like any unknown key, and read_client_variant has
// checked it before calling. Of the nine members only protocol, build and pid must be present.
// Missing reason, windows or reopen keep the values in out, but null for one of them goes to the
// field's own reader instead of counting as missing.
Status<> read_json(Value v, Hello& out) {
  return sj::read_fields(
      v, {sj::required("protocol", out.protocol), sj::required("build", out.build),
          sj::required("pid", out.pid), sj::optional("sessionId", out.session_id),
          sj::optional("identifier", out.identifier), sj::defaulted("reason", out.reason),
          sj::defaulted("windows", out.windows), sj::optional("focusSession", out.focus_session),
          sj::defaulted("reopen", out.reopen)});
}

Status<> read_json(Value v, Welcome& out) {
  // The refusal may be missing or null whatever "accepted" says. As with Hello, the tag is left to
  // the caller to check.
  return sj::read_fields(
      v, {sj::required("protocol", out.protocol), sj::required("build", out.build),
          sj::required("pid", out.pid), sj::optional("identifier", out.identifier),
          sj::required("accepted", out.accepted), sj::optional("refusal", out.refusal),
          sj::defaulted("crashReports", out.crash_reports)});
}

// ---- ClientMsg --------------------------------------------------------------------------------

std::string_view client_msg_tag(const ClientMsg& m) { return kClientMsgTags[m.msg.index()]; }

void write_json(JsonWriter& w, const ClientMsg& v) {
  // Hello's writer opens its own object and writes its own tag, so it has to leave here, before
  // begin_object below would open a second one.
  if (const auto* hello = std::get_if<Hello>(&v.msg)) return write_json(w, *hello);
  // The tag comes from a table indexed by the variant's position, so kClientMsgTags must list its
  // entries in the order of the variant's alternatives.
  w.begin_object().field("t", client_msg_tag(v));
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // The chain has no final else: an alternative without a branch, such as Unknown, is
        // written as an object holding just its tag. A new message with fields would lose them
        // silently until it gets a branch.
        if constexpr (std::is_same_v<M, ClientMsg::Call>) {
          w.field("id", m.id).field("op", m.op).field("label", m.label).field("args", m.args);
        } else if constexpr (std::is_same_v<M, ClientMsg::Opened>) {
          w.field("request", m.request).field("label", m.label);
          // The outcome is flattened into the message: its name goes under "outcome", and "error"
          // stands next to it only for a failure. A failed open thus has the members t, request,
          // label, outcome and error.
          std::visit(
              [&](const auto& o) {
                using O = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<O, OpenOutcome::Window>) {
                  w.field("outcome", "window");
                } else if constexpr (std::is_same_v<O, OpenOutcome::NoNativeWindow>) {
                  w.field("outcome", "noNativeWindow");
                } else {
                  w.field("outcome", "failed").field("error", o.error);
                }
              },
              m.outcome.outcome);
        } else if constexpr (std::is_same_v<M, ClientMsg::Focused>) {
          w.field("label", m.label).field("focused", m.focused);
        } else if constexpr (std::is_same_v<M, ClientMsg::Geometry>) {
          w.field("observed", m.observed);
        } else if constexpr (std::is_same_v<M, ClientMsg::Closed>) {
          w.field("label", m.label).field("byUser", m.by_user);
        } else if constexpr (std::is_same_v<M, ClientMsg::Goodbye>) {
          w.field("reason", m.reason);
        }
      },
      v.msg);
  w.end_object();
}

namespace {

// Reads in two passes because "error" is required only for one outcome. The first pass takes the
// outcome's name as plain text and skips "error" as an unknown key; the second asks for "error"
// alone, and only after "failed". An error text beside "window" is therefore ignored. On failure
// out may be partly filled, which is harmless to the caller because it passes a local.
Status<> read_opened(Value v, ClientMsg::Opened& out) {
  std::string outcome;
  if (auto st = sj::read_fields(v, {sj::required("request", out.request),
                                    sj::required("label", out.label),
                                    sj::required("outcome", outcome)});
      !st) {
    return st;
  }
  if (outcome == "window") {
    out.outcome.outcome = OpenOutcome::Window{};
  } else if (outcome == "noNativeWindow") {
    out.outcome.outcome = OpenOutcome::NoNativeWindow{};
  } else if (outcome == "failed") {
    OpenOutcome::Failed failed;
    if (auto st = sj::read_fields(v, {sj::required("error", failed.error)}); !st) return st;
    out.outcome.outcome = std::move(failed);
  } else {
    return unexpected(fmt::format("\"{}\" is not an open outcome", outcome));
  }
  return Ok{};
}

// Each branch fills a new local and moves it into out.msg after every read has succeeded, so a
// failure leaves out as it was. The new local also meets read_fields' demand that optional targets
// start empty. For example, {"t":"closed","label":"main"} reads the label, fails on the missing
// byUser, and never assigns out.msg.
Status<> read_client_variant(std::string_view tag, Value v, ClientMsg& out) {
  if (tag == "hello") {
    Hello m;
    if (auto st = read_json(v, m); !st) return st;
    out.msg = std::move(m);
  } else if (tag == "call") {
    ClientMsg::Call m;
    // A call may come without an id, and without args, in which case m.args keeps its initial
    // value. The op is not compared with any list here.
    if (auto st = sj::read_fields(v, {sj::optional("id", m.id), sj::required("op", m.op),
                                      sj::required("label", m.label),
                                      sj::defaulted("args", m.args)});
        !st) {
      return st;
    }
    out.msg = std::move(m);
  } else if (tag == "opened") {
    ClientMsg::Opened m;
    if (auto st = read_opened(v, m); !st) return st;
    out.msg = std::move(m);
  } else if (tag == "focused") {
    ClientMsg::Focused m;
    if (auto st = sj::read_fields(
            v, {sj::required("label", m.label), sj::required("focused", m.focused)});
        !st) {
      return st;
    }
    out.msg = std::move(m);
  } else if (tag == "geometry") {
    ClientMsg::Geometry m;
    if (auto st = sj::read_fields(v, {sj::required("observed", m.observed)}); !st) return st;
    out.msg = m;
  } else if (tag == "closed") {
    ClientMsg::Closed m;
    if (auto st =
            sj::read_fields(v, {sj::required("label", m.label), sj::required("byUser", m.by_user)});
        !st) {
      return st;
    }
    out.msg = std::move(m);
  } else if (tag == "goodbye") {
    ClientMsg::Goodbye m;
    if (auto st = sj::read_fields(v, {sj::required("reason", m.reason)}); !st) return st;
    out.msg = std::move(m);
  } else {
    // An unlisted tag is no error, so a newer peer's message can be passed over. The
    // {"t":"unknownFrame"} text that decode_frame substitutes for an unknown frame kind ends up
    // here too.
    out.msg = ClientMsg::Unknown{};
  }
  return Ok{};
}

}  // namespace

Status<> read_json(Value v, ClientMsg& out) {
  auto tag = sj::read_tag(v, "t");
  // Without a usable tag there is no message name to put in front, so this error goes out as it
  // is.
  if (!tag) return unexpected(std::move(tag).error());
  // The tag is a view into the parsed document, which stays alive in read_text until this returns;
  // in_message copies it into the error text.
  return in_message(*tag, read_client_variant(*tag, v, out));
}

Expected<ClientMsg> client_msg_from_json(std::string_view text) {
  // The document is gone once read_text returns, so a message type must own its data and not keep
  // views into the text. Depth is held to the default limit.
  return sj::read_text<ClientMsg>(text);
}

// ---- HostMsg ----------------------------------------------------------------------------------

std::string_view host_msg_tag(const HostMsg& m) { return kHostMsgTags[m.msg.index()]; }

// Takes the parts of an event separately, so one can be written without first building a HostMsg
// that owns the payload. A null label pointer means no label; the key is still written, with a
// JSON null.
void write_event_message(JsonWriter& w, std::string_view event, const std::string* label,
                         const nlohmann::json& payload) {
  w.begin_object().field("t", "event").field("event", event).key("label");
  if (label) {
    w.string(*label);
  } else {
    w.null();
  }
  w.field("payload", payload).end_object();
}

void write_json(JsonWriter& w, const HostMsg& v) {
  // Welcome and Event each have a writer that produces a complete object, so both must return
  // before begin_object.
  if (const auto* welcome = std::get_if<Welcome>(&v.msg)) return write_json(w, *welcome);
  if (const auto* e = std::get_if<HostMsg::Event>(&v.msg)) {
    // The pointer refers to the string inside v and is needed only during this call.
    return write_event_message(w, e->event, e->label ? &*e->label : nullptr, e->payload);
  }
  // As on the client side, kHostMsgTags has to follow the order of the variant's alternatives.
  w.begin_object().field("t", host_msg_tag(v));
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // Welcome and Event match no branch here because they were written above; Unknown matches
        // none either and comes out as its tag alone.
        if constexpr (std::is_same_v<M, HostMsg::Reply>) {
          w.field("id", m.id).field("ok", m.ok).field("err", m.err);
        } else if constexpr (std::is_same_v<M, HostMsg::Open>) {
          w.field("request", m.request).field("window", m.window);
        } else if constexpr (std::is_same_v<M, HostMsg::Window>) {
          w.field("label", m.label).field("ops", m.ops);
        } else if constexpr (std::is_same_v<M, HostMsg::Taskbar>) {
          w.field("label", m.label).field("state", m.state).field("progress", m.progress);
        } else if constexpr (std::is_same_v<M, HostMsg::ClearTaskbar>) {
          w.field("label", m.label);
        } else if constexpr (std::is_same_v<M, HostMsg::Leaving>) {
          w.field("reason", m.reason);
        }
      },
      v.msg);
  w.end_object();
}

namespace {

// Works as read_client_variant does: a new local per branch, and out.msg assigned only after a
// complete read.
Status<> read_host_variant(std::string_view tag, Value v, HostMsg& out) {
  if (tag == "welcome") {
    Welcome m;
    if (auto st = read_json(v, m); !st) return st;
    out.msg = std::move(m);
  } else if (tag == "reply") {
    HostMsg::Reply m;
    // Here the id is required, unlike in a call. A reply may leave out "ok", which then keeps its
    // initial value, and "err" may be missing or null.
    if (auto st = sj::read_fields(v, {sj::required("id", m.id), sj::defaulted("ok", m.ok),
                                      sj::optional("err", m.err)});
        !st) {
      return st;
    }
    out.msg = std::move(m);
  } else if (tag == "event") {
    HostMsg::Event m;
    // A null label reads the same as a missing one, which matches the null that
    // write_event_message emits for an event without a label.
    if (auto st = sj::read_fields(v, {sj::required("event", m.event),
                                      sj::optional("label", m.label),
                                      sj::defaulted("payload", m.payload)});
        !st) {
      return st;
    }
    out.msg = std::move(m);
  } else if (tag == "open") {
    HostMsg::Open m;
    // The nested window goes through OpenWindow's own read_json, so a required member missing
    // there fails the whole message.
    if (auto st = sj::read_fields(
            v, {sj::required("request", m.request), sj::required("window", m.window)});
        !st) {
      return st;
    }
    out.msg = std::move(m);
  } else if (tag == "window") {
    HostMsg::Window m;
    if (auto st = sj::read_fields(v, {sj::required("label", m.label), sj::required("ops", m.ops)});
        !st) {
      return st;
    }
    out.msg = std::move(m);
  } else if (tag == "taskbar") {
    HostMsg::Taskbar m;
    // State and progress must both be present in every such message; taking the indicator away has
    // its own tag, clearTaskbar.
    if (auto st = sj::read_fields(v, {sj::required("label", m.label),
                                      sj::required("state", m.state),
                                      sj::required("progress", m.progress)});
        !st) {
      return st;
    }
    out.msg = std::move(m);
  } else if (tag == "clearTaskbar") {
    HostMsg::ClearTaskbar m;
    if (auto st = sj::read_fields(v, {sj::required("label", m.label)}); !st) return st;
    out.msg = std::move(m);
  } else if (tag == "leaving") {
    HostMsg::Leaving m;
    if (auto st = sj::read_fields(v, {sj::required("reason", m.reason)}); !st) return st;
    out.msg = std::move(m);
  } else {
    // Tags that only a client sends, such as "hello" or "call", also land here, because the two
    // directions have separate lists.
    out.msg = HostMsg::Unknown{};
  }
  return Ok{};
}

}  // namespace

Status<> read_json(Value v, HostMsg& out) {
  auto tag = sj::read_tag(v, "t");
  if (!tag) return unexpected(std::move(tag).error());
  // The variant reader runs first as an argument, and in_message then adds the tag to its error,
  // if there is one.
  return in_message(*tag, read_host_variant(*tag, v, out));
}

Expected<HostMsg> host_msg_from_json(std::string_view text) { return sj::read_text<HostMsg>(text); }

}  // namespace pellora::wire
