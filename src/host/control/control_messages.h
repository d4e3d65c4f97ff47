#pragma once
// The lines of the control socket: what a client (the command line, a starting host) sends to the
// background host and what the host sends back, one JSON object per line.
//
// A client writes one `Request` per line and reads zero or more `Event` lines and then exactly one
// `Response` line for it. Every line is compact JSON followed by a single line feed; keys come in
// the order of the records below, and the free-form values (args, result, data) are generic JSON
// whose objects are written with their keys in ascending byte order. No carriage return is ever
// written; readers accept white space around the JSON (a CR before the LF included).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/expected.h"

namespace pellora::control {

// The protocol version this build writes and accepts.
inline constexpr std::uint32_t kControlProtocolVersion = 1;

// The longest line either end reads, line feed included. A line that reaches one byte more without
// ending ends the connection unanswered.
inline constexpr std::size_t kControlLineLimit = 1'048'576;

// Error codes of failed responses.
inline constexpr const char* kErrMalformedRequest = "malformed_request";
inline constexpr const char* kErrUnsupportedVersion = "unsupported_version";
inline constexpr const char* kErrUnknownOp = "unknown_op";
inline constexpr const char* kErrInvalidArgs = "invalid_args";
inline constexpr const char* kErrNotFound = "not_found";
inline constexpr const char* kErrUnavailable = "unavailable";
inline constexpr const char* kErrExpired = "expired";
inline constexpr const char* kErrFailed = "failed";

// Why an operation failed or a request was refused: a short code from the list above and a
// sentence for people. Written {"code":...,"message":...}.
struct OpError {
  std::string code;
  std::string message;

  bool operator==(const OpError&) const = default;
};

// A request, client to host. Written {"v":1,"id":...,"op":...,"args":...}, all four keys always.
struct Request {
  std::uint32_t v = kControlProtocolVersion;
  std::uint64_t id = 0;     // chosen by the client, unique on its connection
  std::string op;           // dotted lowercase operation name, e.g. "status", "devices.revoke"
  nlohmann::json args;      // null when the operation takes none

  bool operator==(const Request&) const = default;
};

// The one answer to a request, host to client. `id` is written as null when absent (a request line
// refused before its id could be read); `result` and `error` are written only when present.
struct Response {
  std::optional<std::uint64_t> id;
  bool ok = false;
  std::optional<nlohmann::json> result;
  std::optional<OpError> error;

  bool operator==(const Response&) const = default;
};

// A progress event of a running request, host to client, before its response. All three keys are
// always written.
struct Event {
  std::uint64_t id = 0;
  std::string event;
  nlohmann::json data;

  bool operator==(const Event&) const = default;
};

// What a client reads: a line is an Event when it reads as one (id, event and data present),
// otherwise a Response.
using ServerLine = std::variant<Event, Response>;

// A request line the host refuses: the id when one could be read, and why.
struct RequestRejection {
  std::optional<std::uint64_t> id;
  OpError error;

  bool operator==(const RequestRejection&) const = default;
};

// ---- line builders: each returns the line with its closing line feed ----

// A request with v = 1.
std::string control_request_line(std::uint64_t id, std::string_view op, const nlohmann::json& args);
std::string control_response_line(const Response& response);
std::string control_event_line(std::uint64_t id, std::string_view event, const nlohmann::json& data);

// ---- line parsers ----

// The host's reading of one request line:
//   - white space (Unicode white space) around the JSON is ignored;
//   - not one JSON value (or something after it): no id, "malformed_request", "not JSON: ...";
//   - an object needs v (unsigned 32-bit), id (unsigned 64-bit) and op (string); args may be
//     missing (null); other keys are ignored; any of these four given twice is refused. An array of
//     3 or 4 elements is read as [v, id, op, args]. Anything else: "malformed_request",
//     "not a request: ...", with the id when the value is an object whose "id" is an unsigned
//     64-bit integer;
//   - v other than 1: "unsupported_version", "this host speaks version 1, not <v>", with the id.
Expected<Request, RequestRejection> control_request_parse(std::string_view line);

// The client's reading of one line from the host: an Event when id, event and data are all there
// (other keys ignored), else a Response (only ok required; a missing or null id, result or error is
// absent; an error needs code and message as strings). Failures read "unreadable reply: ...".
Expected<ServerLine> control_server_line_parse(std::string_view line);

// The line without the Unicode white space at either end (the line feed and a CR included).
std::string_view control_line_trim(std::string_view line);

// A one-line rendering of a line for diagnostics, naming its kind and fields, e.g.
// Event { id: 3, event: "pairing", data: {...} }.
std::string control_server_line_debug(const ServerLine& line);

}  // namespace pellora::control
