/*
 * Searches a launcher session's output for the marker with its token and acts on it once. In the
 * Waiting state it cuts the marker out and switches the watch off, so later chunks pass straight
 * through. In the other watching state it kills the session, and every later chunk comes back
 * empty.
 */
#include "host/road/launcher_watch.h"

#include <optional>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/model/pty_session.h"
#include "host/shells/shell_hooks.h"

namespace pellora::stream {

namespace {

// The first marker with the token, its positions relative to the whole chunk.
std::optional<sessions::LaunchedMark> marker_with_token(std::string_view chunk,
                                                        const std::string& token) {
  std::size_t from = 0;
  while (from < chunk.size()) {
    auto mark = sessions::osc_launched_parse(chunk.substr(from));
    if (!mark) return std::nullopt;
    mark->start += from;
    mark->end += from;
    if (!token.empty() && mark->token == token) return mark;
    // Resuming one byte past the rejected marker's start guarantees progress and still finds a
    // marker that begins inside it.
    from = mark->start + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string launcher_watch_output(sessions::LiveSession& session, std::string chunk) {
  auto& watch = session.launcher;
  if (watch.state == LauncherState::None) return chunk;
  if (session.launcher_ended) return {};
  auto mark = marker_with_token(chunk, watch.token);
  if (!mark) return chunk;
  if (watch.state == LauncherState::Waiting) {
    watch.state = LauncherState::None;
    watch.token.clear();
    chunk.erase(mark->start, mark->end - mark->start);
    return chunk;
  }
  watch.token.clear();
  session.launcher_ended = true;
  // Only the low 32 bits are kept: -1 is stored as 4294967295 and logged as -1 again.
  session.launcher_exit_code = static_cast<std::uint32_t>(static_cast<std::uint64_t>(mark->code));
  if (session.killer) (void)session.killer->kill();
  if (state::sync_debug_enabled()) {
    state::debug_log("session", fmt::format("launcher shell exited session={} code={}",
                                            session.session.id,
                                            static_cast<std::int32_t>(*session.launcher_exit_code)));
  }
  // Output before the marker still goes on; a marker at position 0 leaves an empty chunk, which
  // ends the pump's call.
  chunk.resize(mark->start);
  return chunk;
}

}  // namespace pellora::stream
