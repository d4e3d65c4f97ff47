#pragma once
// The output part of a live session's record: the retained text at absolute stream offsets, the
// base mode journal at its first byte, and the two inline views that keep replay short. Every
// function here runs with the "desktop state" lock held by the caller.
//
// Invariants kept by these functions: the first byte of `text` lies at `end_offset` minus its
// length; `base_journal` holds the modes at that first byte; each view's journal holds the modes at
// its `applied` point, which lies within `text` at a character boundary.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "host/model/pty_session.h"
#include "host/model/live_text.h"
#include "common/mode_journal.h"
#include "wire/control.h"

namespace pellora::stream {

// The pump trims the retained text to this after every chunk.
inline constexpr std::size_t kRetainedTextBudget = 2097152;
// The newest output before host prefixes, searched for titles and directories.
inline constexpr std::size_t kTailTextBytes = 8192;
// An inline view keeps about this many bytes per grid cell beyond its point, and at least
// kInlineViewMinBudget.
inline constexpr std::size_t kInlineViewBytesPerCell = 6;
inline constexpr std::size_t kInlineViewMinBudget = 8192;

// Where a replay starts: the retained text from a view's point to the end, the modes in force
// there (the journal carries its saved segments), and the absolute offset of the text's first byte.
struct ReplaySource {
  std::string text;
  ModeJournal journal;
  std::uint64_t base_offset = 0;
};

// Moves the view forward to point (then to a character boundary), its journal taking in the bytes
// passed over; its saved segments are emptied. Nothing when the view is already there or point is
// at or past the end of text.
void journal_advance_to(InlineView& view, std::string_view text, std::size_t point);

// After the first n bytes of the text were dropped: the view's point moves back by n, or, when it
// lay inside the dropped part, restarts at 0 with a copy of the base journal.
void journal_rebase(InlineView& view, std::size_t n, const ModeJournal& base);

// Keeps at most about budget bytes of text beyond the view's point, folding the rest into its
// journal. end_offset is the absolute offset just past the text.
void inline_view_tail(InlineView& view, std::string_view text, std::uint64_t end_offset,
                      std::span<const wire::GridEpoch> epochs, std::size_t budget);

// Drops the front of the retained text up to n (moved forward to a character boundary), after
// moving both views to n. False when nothing was dropped: n is 0 or reaches the end of the text.
bool session_text_drop_front(sessions::LiveSession& s, std::size_t n);

// Trims the retained text to about budget bytes, the views first.
void session_text_trim(sessions::LiveSession& s, std::size_t budget);

// Keeps the views near the end of the text (6 bytes per grid cell, at least 8 KiB): the tail view
// at the canonical and inline levels, the history view at the inline level; neither at fullscreen.
void inline_views_advance(sessions::LiveSession& s);

// The history view, or the tail view when prefer_later is set and it lies further on.
ReplaySource replay_source_select(const sessions::LiveSession& s, bool prefer_later);

// Keeps the last n bytes of text at most, the cut moved forward to a character boundary.
void text_keep_tail(std::string& text, std::size_t n);

// Forgets what the output seen so far left in the record's per-run trackers (the scanner's queues,
// clear mark and output times, the last command line and running title, the output activity), so
// that a replay counts as no run of its own.
void live_session_reset_tracking(sessions::LiveSession& s);

// A directory as a program printed it, cleaned for comparison: white space, then double quotes
// trimmed at both ends, then trailing "/" removed (a lone "/" stays).
std::string path_from_output_text(std::string_view text);

}  // namespace pellora::stream
