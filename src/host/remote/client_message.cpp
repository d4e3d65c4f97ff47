/*
 * Parses one JSON text from a client into a ClientMessage variant and answers questions about the
 * result. The "type" tag is looked up in kTags, and the position found picks the reader from
 * kReaders, which builds the alternative with that same index and fills it through the matching
 * read_kind overload. The tag table, the reader table, the variant's alternatives and the standing
 * check all depend on one shared order. Adding a kind therefore takes an alternative, a tag at the
 * same position and a read_kind overload.
 */
#include "host/remote/client_message.h"

#include <array>
#include <utility>

#include "wire/strict_json.h"

namespace pellora::remote {

namespace sj = wire::strict_json;

namespace {

// The tags in the variant's order.
constexpr std::array<std::string_view, kClientMessageKinds> kTags = {
    "pair",
    "auth",
    "device.account",
    "device.unpair",
    "account-ca.set",
    "account-ca.clear",
    "host.bind.request",
    "snapshot.request",
    "project.create",
    "project.rename",
    "project.remove",
    "project.persistence",
    "project.reorder",
    "project.restoreFolder",
    "directory.list",
    "files.list",
    "files.exists",
    "files.createFolder",
    "files.rename",
    "files.delete",
    "files.copy",
    "files.move",
    "terminal.openAtPath",
    "session.create",
    "session.close",
    "session.rename",
    "session.reorder",
    "session.attach",
    "session.history",
    "session.detach",
    "session.input",
    "session.resize",
    "session.viewed",
    "session.viewport.release",
    "ping",
    "debug.diagnostics",
    "shell.default",
    "launcher.save",
    "launcher.delete",
    "terminal.theme",
    "notice.threshold",
    "notice.enabled",
    "notice.terminal",
    "power.keepDeviceAwake",
    "power.keepScreenOn",
    "terminal.pathLinks",
    "session.confirmClose",
    "session.processes",
    "bridge.set",
    "bridge.reload",
    "bridge.status",
    "notice.ack",
    "push.token",
};

// Kinds with an index below this are standing: "pair" at 0 through "host.bind.request" at 6.
// "snapshot.request" at 7 is the first that is not. A kind inserted among the first seven shifts
// that border, so this count has to move with it.
constexpr std::size_t kStandingKinds = 7;

using sj::defaulted;
using sj::optional;
using sj::required;

// Each overload ties JSON keys to the fields of one kind, and read_at picks it by the type of m. A
// missing required key fails the message, while optional and defaulted ones may be absent. The
// "type" key sits in the same object but is not listed, as it has been read before.
Status<> read_kind(sj::Value v, Pair& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), required("token", m.token),
                             required("device", m.device), optional("account", m.account)});
}
// Only the request id is required, so an auth message with nothing else still parses; the empty
// optionals show what was not sent.
Status<> read_kind(sj::Value v, Auth& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), optional("name", m.name),
                             optional("account", m.account),
                             optional("androidIdHash", m.android_id_hash)});
}
Status<> read_kind(sj::Value v, DeviceAccount& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), optional("account", m.account)});
}
Status<> read_kind(sj::Value v, DeviceUnpair& m) {
  return sj::read_fields(v, {required("requestId", m.request_id)});
}
Status<> read_kind(sj::Value v, AccountCaSet& m) {
  return sj::read_fields(v,
                         {required("requestId", m.request_id), required("publicKey", m.public_key)});
}
Status<> read_kind(sj::Value v, AccountCaClear& m) {
  return sj::read_fields(v, {required("requestId", m.request_id)});
}
Status<> read_kind(sj::Value v, HostBindRequest& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), required("bindCode", m.bind_code)});
}
Status<> read_kind(sj::Value v, SnapshotRequest& m) {
  return sj::read_fields(v, {required("requestId", m.request_id)});
}
Status<> read_kind(sj::Value v, ProjectCreate& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), required("name", m.name),
                             required("path", m.path)});
}
Status<> read_kind(sj::Value v, ProjectRename& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("projectId", m.project_id), required("name", m.name)});
}
Status<> read_kind(sj::Value v, ProjectRemove& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("projectId", m.project_id)});
}
Status<> read_kind(sj::Value v, ProjectPersistence& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("projectId", m.project_id),
                             required("persistent", m.persistent)});
}
Status<> read_kind(sj::Value v, ProjectReorder& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("projectIds", m.project_ids)});
}
Status<> read_kind(sj::Value v, ProjectRestoreFolder& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("projectId", m.project_id)});
}
// The path may be absent, here and in files.list; the reader then leaves it empty and picks no
// folder of its own.
Status<> read_kind(sj::Value v, DirectoryList& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), optional("path", m.path)});
}
Status<> read_kind(sj::Value v, FilesList& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), optional("path", m.path)});
}
Status<> read_kind(sj::Value v, FilesExists& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), required("paths", m.paths)});
}
Status<> read_kind(sj::Value v, FilesCreateFolder& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), required("dirPath", m.dir_path),
                             required("name", m.name)});
}
Status<> read_kind(sj::Value v, FilesRename& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), required("path", m.path),
                             required("name", m.name), required("dirPath", m.dir_path)});
}
Status<> read_kind(sj::Value v, FilesDelete& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), required("paths", m.paths),
                             required("dirPath", m.dir_path)});
}
Status<> read_kind(sj::Value v, FilesCopy& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), required("paths", m.paths),
                             required("destinationDir", m.destination_dir),
                             required("dirPath", m.dir_path)});
}
// Same keys as a copy; the type of m is what keeps the two apart, so they end up as different
// alternatives.
Status<> read_kind(sj::Value v, FilesMove& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), required("paths", m.paths),
                             required("destinationDir", m.destination_dir),
                             required("dirPath", m.dir_path)});
}
// cols and rows are independent here: one can arrive without the other, and the reader does not
// treat that as an error.
Status<> read_kind(sj::Value v, TerminalOpenAtPath& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), required("path", m.path),
                             optional("shellId", m.shell_id), optional("cols", m.cols),
                             optional("rows", m.rows)});
}
Status<> read_kind(sj::Value v, SessionCreate& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("projectId", m.project_id), optional("shellId", m.shell_id),
                             optional("cols", m.cols), optional("rows", m.rows)});
}
Status<> read_kind(sj::Value v, SessionClose& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("sessionId", m.session_id)});
}
Status<> read_kind(sj::Value v, SessionRename& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("sessionId", m.session_id), required("title", m.title)});
}
Status<> read_kind(sj::Value v, SessionReorder& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("projectId", m.project_id),
                             required("sessionIds", m.session_ids)});
}
// Unlike in session.create, the size is required. fromOffset and fromStream are read
// independently, so either can be present without the other.
Status<> read_kind(sj::Value v, SessionAttach& m) {
  return sj::read_fields(
      v, {required("requestId", m.request_id), required("sessionId", m.session_id),
          required("cols", m.cols), required("rows", m.rows), defaulted("claim", m.claim),
          optional("fromOffset", m.from_offset), optional("fromStream", m.from_stream),
          defaulted("historyTail", m.history_tail)});
}
Status<> read_kind(sj::Value v, SessionHistoryRequest& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("sessionId", m.session_id)});
}
Status<> read_kind(sj::Value v, SessionDetach& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("sessionId", m.session_id)});
}
// Input carries no request id, so request_id() returns nullopt for it, as it does for resize and
// viewed below.
Status<> read_kind(sj::Value v, SessionInput& m) {
  return sj::read_fields(v, {required("sessionId", m.session_id), required("data", m.data),
                             optional("cols", m.cols), optional("rows", m.rows),
                             defaulted("paste", m.paste)});
}
Status<> read_kind(sj::Value v, SessionResize& m) {
  return sj::read_fields(v, {required("sessionId", m.session_id), required("cols", m.cols),
                             required("rows", m.rows), defaulted("claim", m.claim)});
}
Status<> read_kind(sj::Value v, SessionViewed& m) {
  return sj::read_fields(v, {required("sessionId", m.session_id)});
}
Status<> read_kind(sj::Value v, SessionViewportRelease& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("sessionId", m.session_id)});
}
// The tag is the whole message. The value is not looked at, so other keys beside "type" are
// ignored.
Status<> read_kind(sj::Value, Ping&) { return Ok{}; }
Status<> read_kind(sj::Value v, DebugDiagnostics& m) {
  return sj::read_fields(v, {required("message", m.message)});
}
Status<> read_kind(sj::Value v, ShellDefault& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), required("shellId", m.shell_id)});
}
Status<> read_kind(sj::Value v, LauncherSave& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), required("launcher", m.launcher)});
}
Status<> read_kind(sj::Value v, LauncherDelete& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("launcherId", m.launcher_id)});
}
Status<> read_kind(sj::Value v, TerminalTheme& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("darkSchemeId", m.dark_scheme_id),
                             required("lightSchemeId", m.light_scheme_id),
                             optional("highContrast", m.high_contrast)});
}
Status<> read_kind(sj::Value v, NoticeThreshold& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("thresholdMs", m.threshold_ms)});
}
Status<> read_kind(sj::Value v, NoticeEnabled& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), required("target", m.target),
                             required("enabled", m.enabled)});
}
// Shared by the four kinds below whose keys are just the request id and the switch. T needs
// members named request_id and enabled; a type lacking one fails to compile.
template <class T>
Status<> read_enabled(sj::Value v, T& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), required("enabled", m.enabled)});
}
Status<> read_kind(sj::Value v, NoticeTerminal& m) { return read_enabled(v, m); }
Status<> read_kind(sj::Value v, KeepDeviceAwake& m) { return read_enabled(v, m); }
Status<> read_kind(sj::Value v, KeepScreenOn& m) { return read_enabled(v, m); }
Status<> read_kind(sj::Value v, TerminalPathLinks& m) { return read_enabled(v, m); }
// Does not use read_enabled because it has a third key, target, which may be absent.
Status<> read_kind(sj::Value v, SessionConfirmClose& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), defaulted("target", m.target),
                             required("enabled", m.enabled)});
}
Status<> read_kind(sj::Value v, SessionProcesses& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("sessionId", m.session_id)});
}
// Both enabled and bridges are required, so a message that sets enabled to false still needs a
// bridges key.
Status<> read_kind(sj::Value v, BridgeSet& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), required("enabled", m.enabled),
                             required("bridges", m.bridges),
                             defaulted("autoDisableMinutes", m.auto_disable_minutes),
                             defaulted("keepAlive", m.keep_alive)});
}
Status<> read_kind(sj::Value v, BridgeReload& m) {
  return sj::read_fields(v, {required("requestId", m.request_id)});
}
Status<> read_kind(sj::Value v, BridgeStatusReport& m) {
  return sj::read_fields(v, {required("statuses", m.statuses)});
}
Status<> read_kind(sj::Value v, NoticeAck& m) {
  return sj::read_fields(v, {required("requestId", m.request_id),
                             required("noticeIds", m.notice_ids)});
}
// Only the request id must be present. A message without token, sealKey and grant parses and
// leaves those three empty.
Status<> read_kind(sj::Value v, PushToken& m) {
  return sj::read_fields(v, {required("requestId", m.request_id), defaulted("provider", m.provider),
                             optional("token", m.token), optional("sealKey", m.seal_key),
                             optional("grant", m.grant)});
}

template <std::size_t I>
Expected<ClientMessage> read_at(sj::Value v) {
  // Value-initialised, so a field whose key is absent starts from its default instead of an
  // indeterminate value.
  std::variant_alternative_t<I, ClientMessage> m{};
  if (auto st = read_kind(v, m); !st) return unexpected(std::move(st).error());
  // Built by position rather than by type, so the result's index() is exactly I, which
  // client_message_tag relies on.
  return ClientMessage(std::in_place_index<I>, std::move(m));
}

using Reader = Expected<ClientMessage> (*)(sj::Value);

// Expands the indices into one function pointer each: for 0, 1, 2 the array is {&read_at<0>,
// &read_at<1>, &read_at<2>}. This lets an index known only at run time reach a template that needs
// it at compile time.
template <std::size_t... I>
constexpr std::array<Reader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_at<I>...};
}

// Built at compile time for each kind, so an alternative without a read_kind overload stops the
// build.
constexpr auto kReaders = make_readers(std::make_index_sequence<kClientMessageKinds>{});

template <class T>
std::optional<std::string> request_id_of(const T& m) {
  // Decided at compile time by whether T has such a member. The discarded branch is not
  // instantiated, so kinds without the member, such as Ping, still compile.
  if constexpr (requires { m.request_id; }) {
    return m.request_id;
  } else {
    return std::nullopt;
  }
}

}  // namespace

// Each failure, from broken JSON through an unknown tag to a missing required key, gives the same
// text. The readers' own messages are dropped here, so callers cannot tell the causes apart.
Expected<ClientMessage> parse_client_message(std::string_view text) {
  auto doc = sj::parse(text);
  if (!doc) return unexpected(std::string("the message could not be parsed"));
  // A handle into doc, so doc has to stay alive until the reader has finished.
  const sj::Value root = doc->root();
  auto tag = sj::read_tag(root, "type");
  if (!tag) return unexpected(std::string("the message could not be parsed"));
  // Tags are compared exactly, case included. For {"type": "session.viewed", "sessionId": "s1"}
  // the match is at i = 32, so kReaders[32] runs read_at<32> on the same object. The first match
  // ends the search, whether its reader succeeds or fails.
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] != *tag) continue;
    auto message = kReaders[i](root);
    if (!message) return unexpected(std::string("the message could not be parsed"));
    return message;
  }
  return unexpected(std::string("the message could not be parsed"));
}

// The view points at a string literal and stays valid after the message is gone. The message must
// hold a value, since a valueless variant's index lies outside the table.
std::string_view client_message_tag(const ClientMessage& message) { return kTags[message.index()]; }

// The result is a copy, so it does not depend on the message's lifetime.
std::optional<std::string> request_id(const ClientMessage& message) {
  return std::visit([](const auto& m) { return request_id_of(m); }, message);
}

// Goes by position, not by content: an auth message, index 1, gives true and a ping, index 34,
// gives false.
bool client_message_is_standing(const ClientMessage& message) {
  return message.index() < kStandingKinds;
}

}  // namespace pellora::remote
