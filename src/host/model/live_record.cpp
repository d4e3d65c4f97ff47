/*
 * Keeps a live session's retained text, its base journal and its two inline views in step while
 * bytes are folded away or dropped. Advancing a view feeds the bytes it passes to its own journal
 * and leaves the text alone. Dropping text takes a fixed order: the views move first, the base
 * journal takes in the dropped bytes, the text loses them, and the views are then rebased against
 * the updated base journal. A replay starts from a copy of one view's journal and the text after
 * its point.
 */
#include "host/model/live_record.h"

#include <algorithm>

#include "host/records/host_helpers.h"
#include "common/paths.h"
#include "host/records/text_trim.h"
#include "host/model/history_segments.h"

namespace pellora::stream {
namespace {

std::size_t view_budget(const sessions::LiveSession& s) {
  const std::size_t cells = static_cast<std::size_t>(s.cols) * s.rows;
  // A 120x30 grid gives 3600 cells and 21600 bytes; a 40x10 grid would give 2400 and gets the
  // minimum of 8192.
  return std::max(cells * kInlineViewBytesPerCell, kInlineViewMinBudget);
}

// The base journal must already have taken in the n dropped bytes, because a view that lay among
// them restarts from a copy of it.
void rebase_views(sessions::LiveSession& s, std::size_t n) {
  journal_rebase(s.history_view, n, s.base_journal);
  journal_rebase(s.tail_view, n, s.base_journal);
}

}  // namespace

void journal_advance_to(InlineView& view, std::string_view text, std::size_t point) {
  if (view.applied >= point || point >= text.size()) return;
  point = utf8_boundary_at_or_after(text, point);
  const auto from = static_cast<std::size_t>(view.applied);
  mode_journal_feed(view.journal, text.substr(from, point - from));
  // The bytes passed over are not added to the saved segments here, so older segments would no
  // longer join up with the new point.
  view.journal.savedSegments.clear();
  view.applied = point;
}

void journal_rebase(InlineView& view, std::size_t n, const ModeJournal& base) {
  // With n 300, a view at 500 moves to 200 and keeps its journal, while one at 200 restarts at 0.
  // A view exactly at n also keeps its own journal.
  if (view.applied >= n) {
    view.applied -= n;
  } else {
    view.applied = 0;
    view.journal = base;
  }
}

void inline_view_tail(InlineView& view, std::string_view text, std::uint64_t end_offset,
                      std::span<const wire::GridEpoch> epochs, std::size_t budget) {
  const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(view.applied, text.size()));
  const TailCut cut = replay_tail_segments(text.substr(from), end_offset, epochs, view.journal, budget);
  // The cut length counts from the view's old point, not from the start of the text.
  if (cut.cut) view.applied = from + cut.length;
}

bool session_text_drop_front(sessions::LiveSession& s, std::size_t n) {
  const std::string_view text = s.text.view();
  // Both views move while the dropped bytes can still be read. They round n up to the same
  // character boundary as the code below, so a view that was behind ends at 0 after the rebase.
  journal_advance_to(s.history_view, text, n);
  journal_advance_to(s.tail_view, text, n);
  if (n == 0 || n >= text.size()) return false;
  n = utf8_boundary_at_or_after(text, n);
  if (n >= text.size()) return false;
  mode_journal_feed(s.base_journal, text.substr(0, n));
  s.base_journal.savedSegments.clear();
  // The local view of the text must not be used after this, since dropping may erase from the
  // buffer it points into.
  s.text.drop_front(n);
  rebase_views(s, n);
  return true;
}

void session_text_trim(sessions::LiveSession& s, std::size_t budget) {
  // Views go first, while the whole text is there, so each folds bytes into its own journal before
  // the base cut removes them.
  inline_view_tail(s.history_view, s.text.view(), s.end_offset, s.grid_epochs, budget);
  inline_view_tail(s.tail_view, s.text.view(), s.end_offset, s.grid_epochs, budget);
  const TailCut cut =
      replay_tail_segments(s.text.view(), s.end_offset, s.grid_epochs, s.base_journal, budget);
  if (!cut.cut) return;
  s.text.drop_front(cut.length);
  rebase_views(s, cut.length);
}

void inline_views_advance(sessions::LiveSession& s) {
  const state::TuiMode level = s.tui.level;
  if (level == state::TuiMode::Fullscreen) return;
  const std::size_t budget = view_budget(s);
  // At other levels the history view stays put while the tail view moves on, which is how the tail
  // view can come to lie later in the text.
  if (level == state::TuiMode::Inline) {
    inline_view_tail(s.history_view, s.text.view(), s.end_offset, s.grid_epochs, budget);
  }
  inline_view_tail(s.tail_view, s.text.view(), s.end_offset, s.grid_epochs, budget);
}

ReplaySource replay_source_select(const sessions::LiveSession& s, bool prefer_later) {
  const InlineView& view = prefer_later && s.history_view.applied < s.tail_view.applied
                               ? s.tail_view
                               : s.history_view;
  const std::string_view text = s.text.view();
  const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(view.applied, text.size()));
  ReplaySource source;
  source.text.assign(text.substr(from));
  source.journal = view.journal;
  source.base_offset = s.end_offset >= source.text.size() ? s.end_offset - source.text.size() : 0;
  return source;
}

void text_keep_tail(std::string& text, std::size_t n) {
  if (text.size() <= n) return;
  // Moving the cut forward can leave fewer than n bytes, never more.
  text.erase(0, utf8_boundary_at_or_after(text, text.size() - n));
}

std::string path_from_output_text(std::string_view text) {
  // White space is trimmed once, before the quotes, so spaces inside the quotes stay part of the
  // path.
  std::string_view path = state::trim_white_space(text, state::WhiteSpace::unicode_loose);
  while (!path.empty() && path.front() == '"') path.remove_prefix(1);
  while (!path.empty() && path.back() == '"') path.remove_suffix(1);
  return state::folder_key(path, state::RootKey::slash);
}

// Leaves the retained text, offsets, journals and views as they are.
void live_session_reset_tracking(sessions::LiveSession& s) {
  s.tui.clear_seen.reset();
  s.tui.command_lines.clear();
  s.tui.running_titles.clear();
  s.tui.prompt_marks.clear();
  s.tui.progress_reports.clear();
  s.tui.line_at.reset();
  s.tui.output_at.reset();
  s.tui.spontaneous_at.reset();
  s.last_command_line.reset();
  s.last_running_title.reset();
  s.activity.output_active = false;
  s.activity.typed = false;
  // Queries in the replayed output are neither answered nor pending.
  s.host_replies.queries_pending = {};
  s.host_replies.query_seen_at = {};
  for (auto& tail : s.host_replies.query_tails) tail.clear();
  s.host_replies.query_tail.clear();
}

}  // namespace pellora::stream
