#pragma once
// The UI pipe's greeting: the desktop app's Hello, and the host's verdict on it, a Welcome that may
// carry a Refusal.
//
// Only the parts of Hello that the verdict needs are read here ("build" and "identifier"); its other
// keys are skipped. Welcome and Refusal are written in their wire order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/expected.h"
#include "wire/build_id.h"
#include "wire/json_writer.h"
#include "wire/strict_json.h"

namespace pellora::wire {

// The application identifier that the desktop app and the host share.
inline constexpr std::string_view kDesktopIdentifier = "com.pellora.desktop";
// The UI pipe's protocol number.
inline constexpr std::uint32_t kDesktopProtocol = 1;

struct Hello {
  BuildId build;
  std::optional<std::string> identifier;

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

// The host's verdict on a desktop app's hello, carrying this process's id.
Welcome desktop_welcome_new(const Hello& hello, bool another_client_linked,
                            const BuildId& host_build, bool crash_reports);

// Reads the Hello's fields from the hello message object.
Status<> read_json(strict_json::Value v, Hello& out);
// Reads a hello message: one JSON object whose "t" is "hello".
Expected<Hello> hello_from_json(std::string_view text);

void write_json(JsonWriter& w, const Refusal& v);
// The Welcome's keys in order, without braces or tag, for writing it inline in a message object.
void write_fields(JsonWriter& w, const Welcome& v);
// The welcome message: {"t":"welcome", then the Welcome's keys}.
void write_json(JsonWriter& w, const Welcome& v);

}  // namespace pellora::wire
