/*
 * Routes a page call by its name alone: names in the local table go through the branches of
 * `dispatch_command`, the rest go straight to the host link. The arguments a local command uses
 * are checked before its work starts, and a bad one settles the call with an error text. The
 * resolver is moved from step to step, through host replies, the folder picker and pool jobs, so
 * that whichever step comes last settles the call. Success without a value is JSON null. Later
 * steps hold the context by reference, so it must outlive the calls still waiting.
 */
#include "app/app_commands.h"

#include <array>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app/client_settings.h"
#include "wire/utf8.h"

namespace pellora::app {

namespace {

// A name listed here also needs a branch in `dispatch_command`: without one it falls through to
// the last line there and succeeds with null. A name left out goes to the host instead.
constexpr std::array<std::string_view, 12> kLocalCommands = {
    "copy_text",           "read_clipboard",      "wheel_scroll_lines", "reveal_path",
    "create_project",      "open_session_folder", "open_project_folder", "host_connection",
    "start_host",          "restart_ui",          "refresh",             "place_traffic_lights"};

// Calls by these names settle with null as soon as they are handed to the link, so the page learns
// nothing of how they went.
constexpr std::array<std::string_view, 6> kNoReply = {"write_session",  "resize_session",
                                                      "detach_session", "release_session_viewport",
                                                      "log_debug",      "notify_completion"};

CallOutcome reject(std::string text) { return CallOutcome(unexpected(std::move(text))); }

// An argument the JSON must supply, of the kind `check` accepts.
template <class Check>
const nlohmann::json* argument(const nlohmann::json& args, std::string_view name, Check check,
                               std::string_view kind, std::string_view command, std::string& error) {
  // Tested first so that the error tells arguments of the wrong shape from an object that lacks
  // the member.
  if (!args.is_object()) {
    error = fmt::format("invalid arguments for {}: expected an object with `{}`", command, name);
    return nullptr;
  }
  auto it = args.find(std::string(name));
  if (it == args.end()) {
    error = fmt::format("invalid arguments for {}: missing `{}`", command, name);
    return nullptr;
  }
  if (!check(*it)) {
    error = fmt::format("invalid arguments for {}: `{}` is not {}", command, name, kind);
    return nullptr;
  }
  // The pointer leads into `args`, so the caller must read or copy the value before `args` is
  // moved or destroyed. `error` is written only when null is returned.
  return &*it;
}

// The JSON library keeps unsigned and signed integers apart, so both are tested, and the range is
// checked before any narrowing. 65535 passes; 65536, -1 and the floating-point 80.0 do not.
bool is_u16(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 0xFFFF;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFF;
}

// A host call made for a local command: the outcome reaches `then` once, from the thread that
// routes the reply (or at once when no host is linked).
void call_host(CommandContext& ctx, std::string_view label, std::string_view op, nlohmann::json args,
               Settle then) {
  if (!ctx.link) return then(reject(std::string(kHostNotRunning)));
  ctx.link->request(label, op, std::move(args), std::move(then));
}

void forward_command(CommandContext& ctx, std::string_view label, std::string_view name,
                     nlohmann::json args, Resolver resolve) {
  // Tested before the no-reply branch as well, so that even a notification is rejected while there
  // is no link to carry it.
  if (!ctx.link) return resolve(reject(std::string(kHostNotRunning)));
  if (command_needs_no_reply(name)) {
    ctx.link->notify(label, name, std::move(args));
    return resolve(CallOutcome(nlohmann::json()));
  }
  call_host(ctx, label, name, std::move(args), std::move(resolve));
}

// With the error code the test does not throw on a file system error: a path that is missing or
// cannot be examined simply counts as no folder.
bool is_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

void open_folder_of(CommandContext& ctx, std::string_view label, std::string_view op, nlohmann::json args,
                    Resolver resolve) {
  // The lambda is mutable because `resolve` is moved on again, either into the rejection path's
  // call or into the pool job.
  call_host(ctx, label, op, std::move(args), [&ctx, resolve = std::move(resolve)](CallOutcome answer) mutable {
    if (!answer) return resolve(std::move(answer));
    // The type is checked before `get<std::string>()`, which throws on any other kind. A null
    // answer gives the text "the host answered null for a folder".
    if (!answer->is_string()) {
      return resolve(reject(fmt::format("the host answered {} for a folder", answer->dump())));
    }
    // The answer is routed on the connection loop; the folder is looked at and opened elsewhere.
    ctx.blocking.post([&ctx, path = answer->get<std::string>(), resolve = std::move(resolve)] {
      if (!is_folder(path)) return resolve(reject(fmt::format("{} is not a folder.", path)));
      auto opened = ctx.shell.open_folder(path);
      resolve(opened ? CallOutcome(nlohmann::json()) : reject(std::move(opened).error()));
    });
  });
}

// Opens a folder itself, but shows any other path as an item within its parent. For /a/b.txt the
// parent /a must be a folder; b.txt itself is not tested, so its absence is left to `show_item`. A
// bare "b.txt" has an empty parent and is rejected.
void reveal_path(CommandContext& ctx, const std::string& path, const Resolver& resolve) {
  if (is_folder(path)) {
    auto opened = ctx.shell.open_folder(path);
    return resolve(opened ? CallOutcome(nlohmann::json()) : reject(std::move(opened).error()));
  }
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (parent.empty()) return resolve(reject(fmt::format("{} has no folder to open it from.", path)));
  if (!is_folder(parent)) return resolve(reject(fmt::format("{} is not there.", parent)));
  auto shown = ctx.shell.show_item(path);
  resolve(shown ? CallOutcome(nlohmann::json()) : reject(std::move(shown).error()));
}

// The relaunch waits for the windows to close, which happens on the shell's thread, so it runs on
// the blocking pool rather than on the caller's thread.
void relaunch_then(CommandContext& ctx, Resolver resolve) {
  ctx.blocking.post([&ctx, resolve = std::move(resolve)] {
    // Calling an empty `std::function` throws, so a context without a relaunch function yields an
    // error that settles the call like a failed start.
    auto relaunched = ctx.relaunch ? ctx.relaunch() : Status<>(unexpected("the app cannot relaunch"));
    resolve(relaunched ? CallOutcome(nlohmann::json()) : reject(std::move(relaunched).error()));
  });
}

void create_project(CommandContext& ctx, std::string_view label, std::uint16_t cols, std::uint16_t rows,
                    Resolver resolve) {
  // The label is copied because its view may no longer be valid when the user answers the picker.
  ctx.shell.pick_folder("Choose a project folder", [&ctx, label = std::string(label), cols, rows,
                                                    resolve = std::move(resolve)](auto picked) mutable {
    if (!picked) return resolve(reject(std::move(picked).error()));
    // The outer test catches a picker that failed; this one means that no folder was chosen, which
    // is not an error, so the call succeeds with null and the host is not asked.
    if (!*picked) return resolve(CallOutcome(nlohmann::json()));
    // The path is about to become a JSON string, which must be UTF-8, while a file name on this
    // platform can hold other bytes. By default the JSON library throws when it serializes such a
    // string.
    if (!wire::utf8_valid(**picked)) {
      return resolve(reject("the chosen folder's path is not UTF-8 and cannot be a project"));
    }
    call_host(ctx, label, "create_project_at", {{"path", **picked}, {"cols", cols}, {"rows", rows}},
              std::move(resolve));
  });
}

}  // namespace

bool command_needs_no_reply(std::string_view name) {
  for (auto n : kNoReply) {
    if (n == name) return true;
  }
  return false;
}

bool command_is_local(std::string_view name) {
  for (auto n : kLocalCommands) {
    if (n == name) return true;
  }
  return false;
}

void dispatch_command(CommandContext& ctx, std::string_view label, std::string_view name,
                      nlohmann::json args, Resolver resolve) {
  if (!command_is_local(name)) return forward_command(ctx, label, name, std::move(args), std::move(resolve));
  std::string error;
  const auto is_string = [](const nlohmann::json& v) { return v.is_string(); };
  if (name == "copy_text") {
    const auto* text = argument(args, "text", is_string, "a string", name, error);
    if (!text) return resolve(reject(error));
    auto copied = ctx.shell.copy_text(text->get_ref<const std::string&>());
    return resolve(copied ? CallOutcome(nlohmann::json()) : reject(std::move(copied).error()));
  }
  if (name == "read_clipboard") {
    // The clipboard's owner is another program, which answers when it does.
    return ctx.blocking.post([&ctx, resolve = std::move(resolve)] {
      auto text = ctx.shell.read_clipboard();
      resolve(text ? CallOutcome(nlohmann::json(*text)) : reject(std::move(text).error()));
    });
  }
  if (name == "wheel_scroll_lines") return resolve(CallOutcome(nlohmann::json(kWheelScrollLines)));
  if (name == "reveal_path") {
    const auto* path = argument(args, "path", is_string, "a string", name, error);
    if (!path) return resolve(reject(error));
    // The file manager is asked over the session bus, which may take its time to start it.
    return ctx.blocking.post([&ctx, path = path->get<std::string>(), resolve = std::move(resolve)] {
      reveal_path(ctx, path, resolve);
    });
  }
  if (name == "create_project") {
    const auto* cols = argument(args, "cols", is_u16, "an unsigned 16-bit number", name, error);
    // `rows` is looked at only once `cols` has passed, so `error` still describes the first bad
    // argument when both are wrong.
    const auto* rows = cols ? argument(args, "rows", is_u16, "an unsigned 16-bit number", name, error) : nullptr;
    if (!cols || !rows) return resolve(reject(error));
    return create_project(ctx, label, cols->get<std::uint16_t>(), rows->get<std::uint16_t>(), std::move(resolve));
  }
  if (name == "open_session_folder") {
    const auto* id = argument(args, "sessionId", is_string, "a string", name, error);
    if (!id) return resolve(reject(error));
    // The nested braces build an object with one member: the id "s1" becomes {"sessionId":"s1"}.
    return open_folder_of(ctx, label, "session_folder", {{"sessionId", *id}}, std::move(resolve));
  }
  if (name == "open_project_folder") {
    const auto* id = argument(args, "projectId", is_string, "a string", name, error);
    if (!id) return resolve(reject(error));
    return open_folder_of(ctx, label, "project_folder", {{"projectId", *id}}, std::move(resolve));
  }
  if (name == "host_connection") return resolve(CallOutcome(ctx.prompt.status()));
  if (name == "start_host") {
    const auto is_bool = [](const nlohmann::json& v) { return v.is_boolean(); };
    const auto* dont_ask = argument(args, "dontAsk", is_bool, "a boolean", name, error);
    if (!dont_ask) return resolve(reject(error));
    save_client_dont_ask(ctx.prompt, dont_ask->get<bool>());
    return resolve(CallOutcome(nlohmann::json()));
  }
  if (name == "restart_ui") return relaunch_then(ctx, std::move(resolve));
  if (name == "refresh") {
    return call_host(ctx, label, "refresh_host", nlohmann::json::object(),
                     [&ctx, resolve = std::move(resolve)](CallOutcome answer) mutable {
                       // The relaunch follows only a successful answer. If the host refuses or no
                       // link exists, the page gets that error and the windows stay open.
                       if (!answer) return resolve(std::move(answer));
                       relaunch_then(ctx, std::move(resolve));
                     });
  }
  // place_traffic_lights: window controls are drawn by the page on this platform.
  resolve(CallOutcome(nlohmann::json()));
}

}  // namespace pellora::app
