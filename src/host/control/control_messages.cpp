/*
 * Builds and reads the single lines of JSON that pass over the control socket. Builders write
 * through a JsonWriter and close the line with one shared helper; parsers trim white space, run
 * the strict reader and then fit the value to a record. The host's side takes a request as an
 * object or an array and turns a failure into a rejection it can answer, while the client's side
 * tries an event first and a response second. No state is kept between calls.
 */
#include "host/control/control_messages.h"

#include <fmt/format.h>

#include <vector>

#include "wire/json_writer.h"
#include "wire/strict_json.h"

namespace pellora::control {

namespace sj = wire::strict_json;

// Read by the strict reader through argument-dependent lookup.
Status<> read_json(sj::Value v, OpError& out) {
  // Both keys are required, so a response whose error lacks either one fails to read as a whole.
  return sj::read_fields(v, {sj::required("code", out.code), sj::required("message", out.message)});
}

namespace {

// The UTF-8 forms of Unicode's White_Space characters beyond ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_space(char c) { return (c >= 0x09 && c <= 0x0D) || c == ' '; }

// The byte length of the white-space character that `text` starts (front) or ends (back) with; 0
// when it does not.
std::size_t space_at(std::string_view text, bool front) {
  // The 0 for empty text is what ends the trimming loops when a line holds nothing but white
  // space.
  if (text.empty()) return 0;
  if (ascii_space(front ? text.front() : text.back())) return 1;
  // Every form starts with a UTF-8 lead byte, so in valid UTF-8 a match at the back is a whole
  // character and not the tail of another one. A no-break space, C2 A0, gives 2.
  for (std::string_view s : kWideSpaces) {
    if (front ? text.starts_with(s) : text.ends_with(s)) return s.size();
  }
  return 0;
}

std::string finish_line(std::vector<std::uint8_t>& out) {
  out.push_back('\n');
  return std::string(out.begin(), out.end());
}

void write_op_error(wire::JsonWriter& w, const OpError& error) {
  w.begin_object();
  w.field("code", error.code);
  w.field("message", error.message);
  w.end_object();
}

RequestRejection malformed(std::optional<std::uint64_t> id, std::string_view prefix,
                           std::string_view detail) {
  return {id, {kErrMalformedRequest, fmt::format("{}{}", prefix, detail)}};
}

// [v, id, op] or [v, id, op, args].
Status<> read_request_array(sj::Value root, Request& out) {
  // With three elements `args` is left untouched, so the caller must have set it beforehand. [1,
  // 7, "hello"] gives v 1, id 7 and op "hello".
  const std::size_t n = root.size();
  if (n < 3 || n > 4) {
    return unexpected(fmt::format("expected an array of 3 or 4 elements, found one of {}", n));
  }
  std::size_t i = 0;
  for (sj::Value item : root.elements()) {
    Status<> st;
    switch (i) {
      case 0: st = sj::read_value(item, out.v); break;
      case 1: st = sj::read_value(item, out.id); break;
      case 2: st = sj::read_value(item, out.op); break;
      default: st = sj::read_value(item, out.args); break;
    }
    // The index counts from 0, so a bad id is reported as item 1.
    if (!st) return unexpected(fmt::format("item {}: {}", i, st.error()));
    ++i;
  }
  return Ok{};
}

// An indent of -1 keeps the dump on one line, and the replace handler puts U+FFFD for invalid
// UTF-8 where the default handler would throw.
std::string json_debug(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Going through a JSON string adds the quotes and escapes line feeds, so the text cannot break the
// one-line form.
std::string text_debug(std::string_view text) { return json_debug(nlohmann::json(std::string(text))); }

}  // namespace

// The result is a view into the caller's text and is valid no longer than that text. For " {}\r\n"
// the first loop drops one byte and the second two, leaving {}.
std::string_view control_line_trim(std::string_view line) {
  while (std::size_t n = space_at(line, true)) line.remove_prefix(n);
  while (std::size_t n = space_at(line, false)) line.remove_suffix(n);
  return line;
}

std::string control_request_line(std::uint64_t id, std::string_view op, const nlohmann::json& args) {
  std::vector<std::uint8_t> out;
  wire::JsonWriter w(out);
  w.begin_object();
  w.field("v", kControlProtocolVersion);
  w.field("id", id);
  w.field("op", op);
  w.key("args").any(args);
  w.end_object();
  return finish_line(out);
}

std::string control_response_line(const Response& response) {
  std::vector<std::uint8_t> out;
  wire::JsonWriter w(out);
  w.begin_object();
  w.field("id", response.id);
  w.field("ok", response.ok);
  // A result that is present but holds JSON null still gets its key; only an empty optional leaves
  // it out.
  if (response.result) w.key("result").any(*response.result);
  if (response.error) {
    w.key("error");
    write_op_error(w, *response.error);
  }
  w.end_object();
  return finish_line(out);
}

std::string control_event_line(std::uint64_t id, std::string_view event, const nlohmann::json& data) {
  std::vector<std::uint8_t> out;
  wire::JsonWriter w(out);
  w.begin_object();
  w.field("id", id);
  w.field("event", event);
  w.key("data").any(data);
  w.end_object();
  return finish_line(out);
}

Expected<Request, RequestRejection> control_request_parse(std::string_view line) {
  auto doc = sj::parse(control_line_trim(line));
  if (!doc) return unexpected(malformed(std::nullopt, "not JSON: ", doc.error()));
  const sj::Value root = doc->root();

  // The id to answer with should the line be refused from here on.
  std::optional<std::uint64_t> rejection_id;
  // Gathered ahead of the field reading, so that a request object with, say, a missing op can
  // still be answered under its own id. An id that is no unsigned 64-bit integer leaves this
  // empty.
  if (root.is_object()) {
    for (auto [key, value] : root.members()) {
      if (key == "id") rejection_id = value.as_u64();
    }
  }

  Request request;
  request.args = nullptr;
  Status<> st;
  if (root.is_object()) {
    st = sj::read_fields(root, {sj::required("v", request.v), sj::required("id", request.id),
                                sj::required("op", request.op), sj::defaulted("args", request.args)});
  } else if (root.is_array()) {
    st = read_request_array(root, request);
  } else {
    st = unexpected(fmt::format("expected a request object or array, found {}", root.describe()));
  }
  if (!st) return unexpected(malformed(rejection_id, "not a request: ", st.error()));

  // Checked only once the fields have been read, so a request that is also misshapen is refused as
  // malformed. A v of 2 gives "this host speaks version 1, not 2".
  if (request.v != kControlProtocolVersion) {
    return unexpected(RequestRejection{
        rejection_id,
        {kErrUnsupportedVersion,
         fmt::format("this host speaks version {}, not {}", kControlProtocolVersion, request.v)}});
  }
  return request;
}

Expected<ServerLine> control_server_line_parse(std::string_view line) {
  auto doc = sj::parse(control_line_trim(line));
  if (!doc) return unexpected(fmt::format("unreadable reply: {}", doc.error()));
  const sj::Value root = doc->root();

  // The event has to be tried first: other keys are ignored, so a line with id, event, data and ok
  // fits both records and counts as an Event.
  Event event;
  if (sj::read_fields(root, {sj::required("id", event.id), sj::required("event", event.event),
                             sj::required("data", event.data)})) {
    return ServerLine(std::move(event));
  }
  Response response;
  if (sj::read_fields(root, {sj::optional("id", response.id), sj::required("ok", response.ok),
                             sj::optional("result", response.result),
                             sj::optional("error", response.error)})) {
    return ServerLine(std::move(response));
  }
  return unexpected(
      std::string("unreadable reply: data did not match any variant of untagged enum ServerLine"));
}

std::string control_server_line_debug(const ServerLine& line) {
  if (const auto* event = std::get_if<Event>(&line)) {
    return fmt::format("Event {{ id: {}, event: {}, data: {} }}", event->id,
                       text_debug(event->event), json_debug(event->data));
  }
  const auto& response = std::get<Response>(line);
  std::string id = response.id ? fmt::format("Some({})", *response.id) : "None";
  std::string result = response.result ? fmt::format("Some({})", json_debug(*response.result)) : "None";
  std::string error = response.error
                          ? fmt::format("Some(OpError {{ code: {}, message: {} }})",
                                        text_debug(response.error->code),
                                        text_debug(response.error->message))
                          : "None";
  return fmt::format("Response {{ id: {}, ok: {}, result: {}, error: {} }}", id, response.ok,
                     result, error);
}

}  // namespace pellora::control
