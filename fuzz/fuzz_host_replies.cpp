// Fuzzes the host's query handling as the pump runs it: the input is cut into chunks (one input
// byte gives a chunk's length and how often it comes in a row, so that long sequences reach the
// carry bounds); each chunk is counted and scanned for the queries the host answers, and every
// answer is built and classified as a viewer's input would be. Checks: nothing crashes, the carried
// tails never pass their bounds and start with ESC, every answer is built and is classified as a
// reply; and the queries counted and found do not depend on where the chunks were cut
// (cursor-position queries aside: they are answered only before the program draws, and a long
// sequence cut by a chunk's end may count as drawing).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/road/host_replies.h"

namespace {

using namespace pellora::stream;

// How often a chunk comes in a row, by the top two bits of its length byte.
constexpr std::size_t kRepeats[4] = {1, 2, 64, 1024};
// The longest run also scanned whole, for the comparison.
constexpr std::size_t kCompareMax = 1 << 16;
using pellora::host::ReplyClass;

void check_bounds(const HostReplyState& st) {
  if (st.query_tail.size() > kQueryTailMax) __builtin_trap();
  if (!st.query_tail.empty() && st.query_tail[0] != '\x1b') __builtin_trap();
  if (st.journal_tail.size() > kJournalTailMax) __builtin_trap();
  if (!st.journal_tail.empty() && st.journal_tail[0] != '\x1b') __builtin_trap();
  // Each category keeps one byte less than its longest query ("\x1b[?996n").
  for (const auto& tail : st.query_tails) {
    if (tail.size() > 6) __builtin_trap();
  }
  if (st.journal.kitty_main.stack.size() > kKittyStackMax) __builtin_trap();
  if (st.journal.kitty_alt.stack.size() > kKittyStackMax) __builtin_trap();
}

const QueryColors kColors{"#c5c8c6", "#1d1f21", "#ffffff"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
  HostReplyState chunked;
  std::vector<TerminalQuery> chunked_queries;
  std::string text;  // the chunks in order, while short enough to compare
  std::size_t at = 0;
  while (at < input.size()) {
    const auto head = static_cast<unsigned char>(input[at]);
    const std::string_view chunk = input.substr(at, 1 + head % 64);
    at += chunk.size();
    for (std::size_t n = kRepeats[head / 64]; n > 0; --n) {
      if (text.size() <= kCompareMax) text.append(chunk);
      pending_queries_note(chunked, "s", chunk, now);
      const auto scan = host_replies_scan(chunked, chunk, false);
      check_bounds(chunked);
      chunked_queries.insert(chunked_queries.end(), scan.queries.begin(), scan.queries.end());
    }
  }

  if (text.size() > kCompareMax) return 0;
  HostReplyState whole;
  pending_queries_note(whole, "s", text, now);
  const auto scan = host_replies_scan(whole, text, false);
  check_bounds(whole);
  if (whole.queries_pending != chunked.queries_pending) __builtin_trap();
  auto without_cursor = [](std::vector<TerminalQuery> queries) {
    std::erase_if(queries, [](const TerminalQuery& q) {
      return q.kind == TerminalQuery::Kind::CursorPosition;
    });
    return queries;
  };
  if (without_cursor(scan.queries) != without_cursor(chunked_queries)) __builtin_trap();

  // Every query found has an answer, and the answer is taken as a reply while one is pending.
  for (const auto& query : scan.queries) {
    const auto answer = host_reply_text(query, kColors, true, scan.keyboard_flags);
    if (!answer) __builtin_trap();
    const auto named = terminal_query_from_name(terminal_query_name(query));
    if (!named || !(*named == query)) __builtin_trap();
    const ReplyClass kind = input_drop_stale_replies(whole, false, "s", *answer, now);
    if (kind == ReplyClass::NotAReply) __builtin_trap();
  }
  return 0;
}
