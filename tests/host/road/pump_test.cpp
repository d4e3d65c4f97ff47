// The output pump on sessions put straight into the desktop state: fan-out at absolute offsets,
// the host's alternate-screen text at the scanner's verdicts, the clear drop, titles, bells, host
// replies, the order in which the hooks run, the retained-text budget, the sync-debug journal, and
// lock discipline with a window that does not take its frame.

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "harness.h"
#include "common/debug_log.h"
#include "host/model/live_record.h"
#include "host/road/output_pump.h"
#include "host/road/tui_scan.h"
#include "host/road/viewer_input.h"
#include "platform/bell.h"
#include "pump_fixture.h"

namespace pellora::pump_test {
namespace {

using state::TuiMode;
using stream::TuiVerdict;

TuiVerdict verdict(TuiMode mode, std::size_t offset, bool via_alt = false, bool left_alt = false) {
  TuiVerdict v;
  v.reason = "test";
  v.mode = mode;
  v.offset = offset;
  v.via_alt = via_alt;
  v.left_alt = left_alt;
  return v;
}

// A full-screen scanner played from a script: per chunk, a verdict or none, and a clear position.
struct ScriptedScan {
  // Both positions count bytes in the program's own chunk, before any host text is put in.
  std::optional<TuiVerdict> verdict;
  std::optional<std::size_t> clear_at;
};

// Installs a scan hook that plays one step per call. The hook shares the script with the test,
// which can add a step just before the pump that should use it. An empty script gives no verdict
// and leaves clear_seen alone, so ordinary chunks need no step.
void script_scanner(host::HostCore& core, std::shared_ptr<std::deque<ScriptedScan>> script) {
  core.road.tui_scan = [script](host::HostCore&, sessions::LiveSession& s, std::string_view,
                                std::chrono::steady_clock::time_point) -> std::optional<TuiVerdict> {
    if (script->empty()) return std::nullopt;
    ScriptedScan step = script->front();
    script->pop_front();
    s.tui.clear_seen = step.clear_at;
    return step.verdict;
  };
}

// The connections cover the ways a device can miss a chunk: not authenticated, showing another
// session, or showing none. Two sessions are pumped in turn to prove that offsets are counted per
// session: "hello " is 6 bytes, so the next chunk of s starts at 6 even though t was pumped in
// between.
TEST_F(PumpTest, EachChunkGoesAtItsOffsetToTheWindowsAndDevicesShowingItsSession) {
  auto s_input = add_session("s");
  auto t_input = add_session("t");
  attach_window("w", "s");
  attach_window("other", "t");
  Device shown = connect("c-shown", "dev-1", {"s"});
  Device anonymous = connect("c-anon", std::nullopt, {"s"});
  Device elsewhere = connect("c-else", "dev-2", {"t"});
  Device idle = connect("c-idle", "dev-3", {});

  pump("s", "hello ");
  pump("t", "x");
  pump("s", "w\xC3\xB6rld\r\n");
  pump("gone", "dropped");

  const std::vector<Frame> expected_w = {{"w", "s", 0, "hello "}, {"w", "s", 6, "w\xC3\xB6rld\r\n"}};
  EXPECT_EQ(frames_for("w"), expected_w);
  EXPECT_EQ(frames_for("other"), (std::vector<Frame>{{"other", "t", 0, "x"}}));
  EXPECT_EQ(link_->frames().size(), 3u);

  // Devices get the same (offset, data) pairs, written with "type" first in declared order.
  const auto raw = shown.drain_raw();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0], R"({"type":"session.output","sessionId":"s","data":"hello ","offset":0})");
  const auto second = nlohmann::json::parse(raw[1]);
  EXPECT_EQ(second["data"], "w\xC3\xB6rld\r\n");
  EXPECT_EQ(second["offset"], 6);
  EXPECT_TRUE(anonymous.drain().empty());
  EXPECT_TRUE(idle.drain().empty());
  const auto t_messages = elsewhere.drain();
  ASSERT_EQ(t_messages.size(), 1u);
  EXPECT_EQ(t_messages[0]["sessionId"], "t");

  // Escapes as the library's ordered JSON writes them.
  const std::string awkward = "\x1b[1m\"q\"\\\t\x7f\x01 \xC3\xA9\r\n";
  // The raw drain above emptied the queue, so just this message is left to compare. Its offset is
  // 14: 6 bytes of "hello " plus 8 of the second chunk, in which ö takes two.
  pump("s", awkward);
  const auto escaped = shown.drain_raw();
  ASSERT_EQ(escaped.size(), 1u);
  // An ordered_json keeps keys in insertion order, while the plain json type sorts them; comparing
  // the text needs the former.
  nlohmann::ordered_json expected_json;
  expected_json["type"] = "session.output";
  expected_json["sessionId"] = "s";
  expected_json["data"] = awkward;
  expected_json["offset"] = 14;
  EXPECT_EQ(escaped[0], expected_json.dump());

  EXPECT_EQ(end_offset_of("s"), 6u + 8u + awkward.size());
  EXPECT_EQ(text_of("s"), "hello w\xC3\xB6rld\r\n" + awkward);
  std::string tail;
  with_session("s", [&](sessions::LiveSession& s) { tail = s.tail_text; });
  EXPECT_EQ(tail, "hello w\xC3\xB6rld\r\n" + awkward);
}

// The cases run on one session and build on each other: the host text a verdict brings depends on
// which screen the previous case left. Reordering or removing a case changes what the later ones
// must send.
TEST_F(PumpTest, HostAlternateScreenTextIsInsertedAtTheVerdict) {
  auto input = add_session("s");
  attach_window("w", "s");
  Device device = connect("c", "dev", {"s"});
  int state_broadcasts = 0;
  core_->road.broadcast_desktop_state = [&](host::HostCore&) { ++state_broadcasts; };
  auto script = std::make_shared<std::deque<ScriptedScan>>();
  script_scanner(*core_, script);

  const std::string enter(stream::kHostAltEnter);
  const std::string leave(stream::kHostAltLeave);
  const std::string reset(stream::kMouseModesReset);
  // The lengths are pinned because the offsets advance by them. The first case sends 4 + 8 + 2 =
  // 14 bytes, so the second starts at 14; it sends 11 + 45 + 1 = 57 and the third starts at 71.
  ASSERT_EQ(enter.size(), 8u);
  ASSERT_EQ(leave.size(), 11u);
  ASSERT_EQ(reset.size(), 45u);

  struct Case {
    const char* what;
    std::string chunk;
    std::optional<TuiVerdict> verdict;
    std::string sent;
    bool host_alt_after;
    bool fullscreen_app_after;
  };
  // Verdict positions are bytes of the chunk. Position 3 in the first case falls between the two
  // bytes of é, so the text goes in at 4; position 10 in a two-byte chunk is brought back to 2.
  // The leaving text is sent when the host itself put the terminal in the alternate screen and the
  // program has not left it. The split literal keeps the hex escape from taking "cd" as more
  // digits.
  const std::vector<Case> cases = {
      // Inside "é": moved forward to the character's end.
      {"full screen in the normal screen", "ab\xC3\xA9" "cd", verdict(TuiMode::Fullscreen, 3),
       "ab\xC3\xA9" + enter + "cd", true, true},
      {"it ends: the host leaves its screen", "q", verdict(TuiMode::Canonical, 0),
       leave + reset + "q", false, false},
      {"full screen through the alternate screen", "vim", verdict(TuiMode::Fullscreen, 0, true),
       "vim", false, true},
      {"it ends: only the mouse modes", "bye", verdict(TuiMode::Canonical, 3), "bye" + reset,
       false, false},
      {"normal-screen program that left the screen itself", "top",
       verdict(TuiMode::Fullscreen, 0), enter + "top", true, true},
      {"it ends after leaving", "x", verdict(TuiMode::Canonical, 1, false, true), "x" + reset,
       false, false},
      {"inline: nothing added", "z", verdict(TuiMode::Inline, 0), "z", false, false},
      {"no verdict", "plain", std::nullopt, "plain", false, false},
      {"past the end: at the end", "ab", verdict(TuiMode::Fullscreen, 10), "ab" + enter, true,
       true},
  };

  std::uint64_t offset = 0;
  int expected_broadcasts = 0;
  bool fullscreen_app = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script->push_back({c.verdict, std::nullopt});
    const std::size_t frames_before = frames_for("w").size();
    const std::size_t events_before = link_->events().size();
    pump("s", c.chunk);

    const auto frames = frames_for("w");
    ASSERT_EQ(frames.size(), frames_before + 1);
    EXPECT_EQ(frames.back(), (Frame{"w", "s", offset, c.sent}));
    const auto raw = device.drain_raw();
    std::vector<nlohmann::json> messages;
    for (const auto& text : raw) messages.push_back(nlohmann::json::parse(text));
    const auto outputs = of_type(messages, "session.output");
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0]["data"], c.sent);
    EXPECT_EQ(outputs[0]["offset"], offset);

    const auto modes = of_type(messages, "session.mode");
    const auto events = link_->events();
    if (c.verdict) {
      const std::string mode(state::tui_mode_name(c.verdict->mode));
      // After the output, "type" first and the fields in their declared order.
      ASSERT_EQ(raw.size(), 2u);
      // The offset in the message is where the chunk begins, not where the verdict fell: the first
      // case has its verdict at 3 and still reports 0.
      EXPECT_EQ(raw[1], fmt::format(R"({{"type":"session.mode","sessionId":"s","mode":"{}","offset":{}}})",
                                    mode, offset));
      ASSERT_EQ(events.size(), events_before + 1);
      EXPECT_EQ(events.back().label, "w");
      EXPECT_EQ(events.back().event, "desktop-mode");
      EXPECT_EQ(events.back().payload.dump(),
                fmt::format(R"({{"mode":"{}","offset":{},"sessionId":"s"}})", mode, offset));
    } else {
      EXPECT_TRUE(modes.empty());
      EXPECT_EQ(events.size(), events_before);
    }

    // A broadcast is due when the full-screen flag flips, not for each verdict. The flag goes on
    // and off three times and on again at the last case, which makes 7; the inline verdict and the
    // chunk without one add nothing.
    if (c.fullscreen_app_after != fullscreen_app) ++expected_broadcasts;
    fullscreen_app = c.fullscreen_app_after;
    with_session("s", [&](sessions::LiveSession& s) {
      EXPECT_EQ(s.host_alt_screen, c.host_alt_after);
      EXPECT_EQ(s.session.fullscreen_app, c.fullscreen_app_after);
      if (c.verdict) {
        EXPECT_EQ(s.session.tui_mode, c.verdict->mode);
      }
      // Journaled wrapped; the tail text keeps the program's own output only.
      EXPECT_TRUE(s.tail_text.ends_with(c.chunk));
    });
    EXPECT_EQ(state_broadcasts, expected_broadcasts);
    // Offsets count what was sent, host text included, so a viewer's position and the retained
    // text stay in step.
    offset += c.sent.size();
    EXPECT_EQ(end_offset_of("s"), offset);
  }
  std::string all;
  for (const auto& f : frames_for("w")) all += f.data;
  EXPECT_EQ(text_of("s"), all);
}

TEST_F(PumpTest, AScreenClearStartsTheRetainedTextAtTheClear) {
  const std::string enter(stream::kHostAltEnter);
  const std::string before = "old output\r\n";
  struct Case {
    const char* what;
    std::string chunk;
    std::size_t clear_at;
    std::optional<TuiVerdict> verdict;
    std::string text_after;
  };
  // The clear position is given in the program's chunk and has to be shifted by host text put in
  // ahead of it. With the verdict at 0, a clear at 3 stands at 3 + 8 = 11 of the sent text. Host
  // text at the same position as the clear goes before it and is dropped with the old output; at
  // 7, right after the four bytes of the clear, it is kept. A position equal to the chunk's length
  // leaves nothing to start from, so the text stays whole.
  const std::vector<Case> cases = {
      {"clear inside the chunk", "abc\x1b[2Jnew", 3, std::nullopt, "\x1b[2Jnew"},
      {"host text inserted before the clear", "abc\x1b[2Jnew", 3,
       verdict(TuiMode::Fullscreen, 0), "\x1b[2Jnew"},
      {"host text inserted at the clear", "abc\x1b[2Jnew", 3, verdict(TuiMode::Fullscreen, 3),
       "\x1b[2Jnew"},
      {"host text inserted after the clear", "abc\x1b[2Jnew", 3, verdict(TuiMode::Fullscreen, 7),
       "\x1b[2J" + enter + "new"},
      {"clear at the very end drops nothing", "abc", 3, std::nullopt, before + "abc"},
      {"clear at the start of the chunk", "\x1b[Hx", 0, std::nullopt, "\x1b[Hx"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "s" + std::to_string(n++);
    auto input = add_session(id);
    attach_window("w", id);
    auto script = std::make_shared<std::deque<ScriptedScan>>();
    script_scanner(*core_, script);
    pump(id, before);
    script->push_back({c.verdict, c.clear_at});
    pump(id, c.chunk);
    EXPECT_EQ(text_of(id), c.text_after);
    with_session(id, [&](sessions::LiveSession& s) {
      // The pump takes the clear position back out of the session, so it cannot be applied again
      // to the next chunk.
      EXPECT_FALSE(s.tui.clear_seen.has_value());
      // The offsets stay absolute: the text ends at the end offset.
      EXPECT_EQ(s.end_offset, before.size() + frames_for("w").back().data.size());
    });
    // Viewers still get the whole chunk, with the host's text.
    EXPECT_EQ(frames_for("w").back().data.size(), c.chunk.size() + (c.verdict ? 8u : 0u));
  }
}

TEST_F(PumpTest, TitlesComeFromTheTailText) {
  int state_broadcasts = 0;
  core_->road.broadcast_desktop_state = [&](host::HostCore&) { ++state_broadcasts; };
  std::string e_acute_300;
  std::string e_acute_256;
  for (int i = 0; i < 300; ++i) e_acute_300 += "\xC3\xA9";
  for (int i = 0; i < 256; ++i) e_acute_256 += "\xC3\xA9";
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string title;
  };
  // A title counts when its string is properly closed, by BEL or by ESC backslash; the case with
  // ESC [ in that place leaves the name alone. Control characters are removed from within it,
  // whether a tab or the two-byte C1 character. An expected "bash" is the title add_session gives,
  // and so means that no title was accepted.
  const std::vector<Case> cases = {
      {"300 characters keep 256", {"\x1b]0;" + std::string(300, 'a') + "\x07"}, std::string(256, 'a')},
      {"characters, not bytes", {"\x1b]2;" + e_acute_300 + "\x1b\\"}, e_acute_256},
      {"a tab is left out", {"\x1b]0;build\tdone\x07"}, "builddone"},
      {"a C1 control is left out", {"\x1b]2;a\xC2\x9B" "b\x07"}, "ab"},
      {"an empty title keeps the earlier one", {"\x1b]0;first\x07", "\x1b]0;\x07"}, "first"},
      {"the last of several", {"\x1b]0;one\x07 text \x1b]2;two\x1b\\"}, "two"},
      {"split over chunks", {"\x1b]0;spl", "it\x07"}, "split"},
      {"an icon name is no title", {"\x1b]1;icon\x07"}, "bash"},
      {"not ended by ST", {"\x1b]2;x\x1b[0m"}, "bash"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "t" + std::to_string(n++);
    auto input = add_session(id);
    const int broadcasts_before = state_broadcasts;
    for (const auto& chunk : c.chunks) pump(id, chunk);
    with_session(id, [&](sessions::LiveSession& s) { EXPECT_EQ(s.session.title, c.title); });
    // A broadcast is expected exactly when the title moved away from its first value. In the
    // empty-title case it comes from the first of the two chunks.
    EXPECT_EQ(state_broadcasts > broadcasts_before, c.title != "bash");
  }

  // The same title again asks for no broadcast; a renamed session keeps its name.
  auto input = add_session("r");
  pump("r", "\x1b]0;same\x07");
  const int after_first = state_broadcasts;
  pump("r", "\x1b]0;same\x07");
  EXPECT_EQ(state_broadcasts, after_first);
  with_session("r", [](sessions::LiveSession& s) {
    s.session.title = "mine";
    s.session.title_renamed = true;
  });
  pump("r", "\x1b]0;theirs\x07");
  with_session("r", [](sessions::LiveSession& s) { EXPECT_EQ(s.session.title, "mine"); });
}

TEST_F(PumpTest, BracketedPasteFollowsTheProgramsSwitchesInStreamOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    bool on;
  };
  // A switch is a private-mode sequence, with a question mark, in which one of the first four
  // parameters is exactly 2004. So ?1;2004;25h counts, while ?1;2;3;4;2004h and ?20041h do not.
  // The last switch in the stream wins, over chunk borders too, and one inside a title string is
  // text of that title.
  const std::vector<Case> cases = {
      {"switched on", {"$ \x1b[?2004h"}, true},
      {"among other modes", {"\x1b[?1;2004;25h"}, true},
      {"on, then off in the same chunk", {"\x1b[?2004hls\r\n\x1b[?2004l"}, false},
      {"off, then on again", {"\x1b[?2004h", "\x1b[?2004l", "x\x1b[?2004h"}, true},
      {"a later chunk switches it off", {"\x1b[?2004h", "out\x1b[?2004l"}, false},
      {"not a private mode", {"\x1b[2004h"}, false},
      {"another marker", {"\x1b[>?2004h"}, false},
      {"a fifth parameter does not count", {"\x1b[?1;2;3;4;2004h"}, false},
      {"inside a title", {"\x1b]0;\x1b[?2004h\x07"}, false},
      {"a title before it", {"\x1b]2;t\x1b\\\x1b[?2004h"}, true},
      {"another mode", {"\x1b[?1004h\x1b[?20041h"}, false},
      {"after a lone ESC", {"\x1b\x1b[?2004h"}, true},
  };
  // The full-screen scan reads the switches.
  host::tui_road_install(core_->road);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "b" + std::to_string(n++);
    auto input = add_session(id);
    for (const auto& chunk : c.chunks) pump(id, chunk);
    with_session(id, [&](sessions::LiveSession& s) { EXPECT_EQ(s.tui.bracketed_paste, c.on); });
    // The paste path follows the same flag: with the mode on, pasted text starts with the marker
    // ESC [200~, and with it off no marker is put in front.
    EXPECT_EQ(stream::terminal_input_prepare_paste(*core_, id, "a\nb").starts_with("\x1b[200~"), c.on);
  }
}

TEST(BellScan, BellsOutsideStringsOnly) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<bool> rang;
  };
  // In an OSC string the first BEL is its end and makes no sound; in a DCS string a BEL is content
  // and does not end it. In the third case the second chunk's BEL closes the title begun in the
  // first, so the BEL in the third chunk is outside any string and rings.
  const std::vector<Case> cases = {
      {{"a\x07" "b"}, {true}},
      {{"\x1b]0;title\x07"}, {false}},
      {{"\x1b]0;ti", "tle\x07", "\x07"}, {false, false, true}},
      {{"\x1bPq\x07 still inside\x1b\\"}, {false}},
      {{"\x1bP", "\x07", "\x1b", "\\\x07"}, {false, false, false, true}},
      {{"\x1b]0;x\x18\x07"}, {true}},  // CAN ends the string
      {{"\x1b\x07"}, {true}},
      {{"\x1b]0;x\x1b\x07"}, {true}},  // ESC BEL inside an OSC: an ESC, then a bell after it
      {{"\xC3\xA9\x1b[31m\x07"}, {true}},
  };
  for (const Case& c : cases) {
    // The scan's state lives with the caller and is passed on from chunk to chunk, so strings and
    // the two bytes of an ESC backslash may be cut anywhere. Zero is the start, outside any
    // string; each case needs a fresh one.
    std::uint8_t state = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(stream::text_scan_escape_state(state, c.chunks[i]), c.rang[i])
          << testing::PrintToString(c.chunks) << " chunk " << i;
    }
  }
}

TEST_F(PumpTest, BellsSoundOnceWithin500MsAndNeverWhileQuiet) {
  int sounds = 0;
  // The ring function is set apart from the core, so it is not replaced when the next test builds
  // a new one. It refers to a local counter here and must be taken out again before the test
  // returns.
  platform::bell_ring_set([&] { ++sounds; });
  int state_broadcasts = 0;
  core_->road.broadcast_desktop_state = [&](host::HostCore&) { ++state_broadcasts; };
  auto input = add_session("s");
  // Far from any time another test of this process may have rung at.
  clock_->set(std::chrono::hours(24 * 365 * 10));

  struct Step {
    std::chrono::milliseconds advance;
    std::string chunk;
    int sounds;
    bool notice;
  };
  // The wait is counted from the last bell that sounded, not from the last one seen: 0 ms rings,
  // 499 ms is silent, and 500 ms rings although a BEL came 1 ms earlier. In the last step the BEL
  // closes a title and makes no sound; the notice flag is still on from before.
  const std::vector<Step> steps = {
      {0ms, "\x07", 1, true},
      {499ms, "x\x07", 1, true},
      {1ms, "\x07", 2, true},
      {2000ms, "\x1b]0;t\x07", 2, true},
  };
  for (const Step& step : steps) {
    clock_->advance(step.advance);
    pump("s", step.chunk);
    EXPECT_EQ(sounds, step.sounds) << testing::PrintToString(step.chunk);
    with_session("s", [&](sessions::LiveSession& s) { EXPECT_EQ(s.notice_pending, step.notice); });
  }
  EXPECT_EQ(state_broadcasts, 2);  // the new notice flag, and the title

  // While replayed output is pumped quietly, a bell neither sounds nor marks the session.
  with_session("s", [](sessions::LiveSession& s) {
    s.notices.quiet = true;
    s.notice_pending = false;
  });
  // Five seconds is well past the 500 ms wait, so the silence that follows can be put down to the
  // quiet flag alone.
  clock_->advance(5s);
  pump("s", "\x07");
  EXPECT_EQ(sounds, 2);
  with_session("s", [](sessions::LiveSession& s) { EXPECT_FALSE(s.notice_pending); });
  platform::bell_ring_set(nullptr);
}

TEST_F(PumpTest, TheHostAnswersQueriesOnlyWhenNobodyWatches) {
  struct Seen {
    std::string sent;
    std::string scheme;
    bool dark = false;
  };
  auto seen = std::make_shared<Seen>();
  // Stands in for the query scan and reports two queries for a chunk with ESC [c. The second has
  // no answer, which shows that an unanswered query writes nothing to the session.
  core_->road.host_replies_scan = [seen](host::HostCore&, sessions::LiveSession&,
                                         std::string_view, std::string_view sent,
                                         std::chrono::steady_clock::time_point) {
    seen->sent = std::string(sent);
    host::PumpHostQueries queries;
    if (sent.find("\x1b[c") != std::string_view::npos) {
      queries.queries = {"PrimaryDeviceAttributes", "Unanswered"};
    }
    return queries;
  };
  core_->road.host_reply_text = [seen](const std::string& query, const std::string& scheme,
                                       bool dark, std::uint32_t) -> std::optional<std::string> {
    seen->scheme = scheme;
    seen->dark = dark;
    if (query == "PrimaryDeviceAttributes") return std::string("\x1b[?1;2c");
    return std::nullopt;
  };

  struct Case {
    const char* what;
    std::function<void(PumpTest&, const std::string&, std::vector<Device>&)> viewers;
    bool answered;
  };
  // A viewer is a window showing this session or an authenticated device attached to it. A
  // viewer's own terminal can answer the query, and a second answer from the host would reach the
  // program as stray input. An unauthenticated connection and one showing another session do not
  // count, so there the host answers.
  const std::vector<Case> cases = {
      {"nobody", [](PumpTest&, const std::string&, std::vector<Device>&) {}, true},
      {"a window", [](PumpTest& t, const std::string& id, std::vector<Device>&) {
         t.attach_window("w", id);
       }, false},
      {"a device", [](PumpTest& t, const std::string& id, std::vector<Device>& d) {
         d.push_back(t.connect("c-" + id, "dev", {id}));
       }, false},
      {"an unauthenticated connection", [](PumpTest& t, const std::string& id, std::vector<Device>& d) {
         d.push_back(t.connect("c-" + id, std::nullopt, {id}));
       }, true},
      {"a device showing another session", [](PumpTest& t, const std::string& id, std::vector<Device>& d) {
         d.push_back(t.connect("c-" + id, "dev", {"elsewhere"}));
       }, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "q" + std::to_string(n++);
    auto input = add_session(id);
    std::vector<Device> devices;
    c.viewers(*this, id, devices);
    pump(id, "ask\x1b[c");
    EXPECT_EQ(seen->sent, "ask\x1b[c");
    const auto reply = input.try_recv();
    if (c.answered) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(*reply, "\x1b[?1;2c");
    } else {
      EXPECT_FALSE(reply.has_value());
    }
    // A second read finds nothing: the answered case got one reply, not one per query.
    EXPECT_FALSE(input.try_recv().has_value());
  }

  // The scheme follows the system's dark preference; unset settings take the defaults.
  EXPECT_EQ(seen->scheme, "iterm2-light-background");
  core_->system_prefers_dark = true;
  auto input = add_session("dark");
  pump("dark", "\x1b[c");
  EXPECT_TRUE(seen->dark);
  EXPECT_EQ(seen->scheme, "iterm2-dark-background");
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    // A scheme id set in the settings takes the place of the default for the dark side;
    // system_prefers_dark is still on from above.
    core_->desktop_state.store.state.settings.terminal_dark_scheme_id = "mine";
  }
  pump("dark", "\x1b[c");
  EXPECT_EQ(seen->scheme, "mine");
}

TEST_F(PumpTest, HooksRunInStepOrderAndWhatTheyReportIsAnnounced) {
  auto input = add_session("s", 80, 24);
  auto other = add_session("o");
  attach_window("w", "s");
  with_session("s", [](sessions::LiveSession& s) {
    s.shell_pid = 4242;
    s.applied_grid = std::make_pair(std::uint16_t{100}, std::uint16_t{40});
    s.tui.command_lines = {"make", "make test"};
    s.tui.running_titles = {"building"};
    s.tui.prompt_marks = {'A', 'C'};
    s.tui.progress_reports = {{1, 50}};
  });
  with_session("o", [](sessions::LiveSession& s) { s.shell_pid = 77; });
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.store.state.settings.completion_notice_threshold_ms = 30000;
  }

  auto calls = std::make_shared<std::vector<std::string>>();
  auto note = [calls](std::string what) { calls->push_back(std::move(what)); };
  auto& road = core_->road;
  road.keep_awake_rearm = [note](host::HostCore&) { note("keep-awake"); };
  road.launcher_watch_output = [note](host::HostCore&, sessions::LiveSession&, std::string chunk) {
    note("launcher");
    // Cuts through the bar: "marker|output" and a BEL become "output" and the BEL, 7 bytes. The
    // later hooks, the frame and the offsets work on what is left.
    return chunk.substr(chunk.find('|') + 1);
  };
  road.tui_scan = [note](host::HostCore&, sessions::LiveSession&, std::string_view chunk,
                         std::chrono::steady_clock::time_point) -> std::optional<TuiVerdict> {
    note("scan " + std::string(chunk));
    return verdict(TuiMode::Inline, 0);
  };
  road.terminal_notices_scan = [note](host::HostCore&, sessions::LiveSession&, std::string_view) {
    note("notices");
    host::PumpNoticeScan scan;
    // Two notices in one chunk: just the last is delivered, as the expected list shows with
    // Tests/second.
    scan.notices = {{"", "first"}, {"Tests", "second"}};
    scan.clipboard = "copied";
    return scan;
  };
  road.host_replies_scan = [note](host::HostCore&, sessions::LiveSession&, std::string_view,
                                  std::string_view, std::chrono::steady_clock::time_point) {
    note("queries");
    return host::PumpHostQueries{};
  };
  road.cwd_report_scan = [note](host::HostCore&,
                                sessions::LiveSession&) -> std::optional<std::string> {
    note("cwd scan");
    return std::string("/work/here");
  };
  std::optional<host::PumpActivityInput> activity_input;
  // The step changes the session's own record and also reports what changed. The outcome carries
  // just a flag for the taskbar, so the value and its start time that get broadcast come from the
  // record; that is why both are set here.
  road.session_activity_step = [&, note](host::HostCore&, sessions::LiveSession& s,
                                         const host::PumpActivityInput& in) {
    note("activity");
    activity_input = in;
    host::PumpActivityOutcome out;
    out.activity = host::ActivityChange{state::Activity::Idle, "2026-01-01T00:00:01Z"};
    s.session.activity = state::Activity::Idle;
    out.completed = host::CompletedRun{"2026-01-01T00:00:00Z", "2026-01-01T00:00:01Z"};
    out.completion_title = "make test";
    out.notice = true;
    out.taskbar_changed = true;
    s.session.taskbar = state::TaskbarProgress{state::TaskbarState::Value, 50};
    s.session.taskbar_since = "2026-01-01T00:00:00Z";
    return out;
  };
  link_->set_before_output([note](const Frame& f) { note("frame " + f.data); });
  road.broadcast_session_grid = [note](host::HostCore&, const std::string& id,
                                       const wire::GridEpoch& e) {
    note(fmt::format("grid {} {} {}x{}", id, e.offset, e.cols, e.rows));
  };
  road.broadcast_session_activity = [note](host::HostCore&, const std::string& id,
                                           const host::ActivityChange& a) {
    note(fmt::format("activity {} {} {}", id, state::activity_name(a.activity), a.since));
  };
  road.terminal_notice_deliver = [note](host::HostCore&, const std::string& id,
                                        const host::TerminalNotice& n) {
    note(fmt::format("notice {} {}/{}", id, n.title, n.body));
  };
  road.clipboard_deliver = [note](host::HostCore&, const std::string& id, const std::string& text) {
    note(fmt::format("clipboard {} {}", id, text));
  };
  road.announce_session_completion = [note](host::HostCore&, const std::string& id,
                                            const std::string& project, const std::string& title,
                                            const host::CompletedRun& run) {
    note(fmt::format("completion {} {} {} {}-{}", id, project, title, run.started_at, run.finished_at));
  };
  road.broadcast_session_taskbar = [note](host::HostCore&, const std::string& id,
                                          const state::TaskbarProgress& t,
                                          const std::optional<std::string>& since) {
    note(fmt::format("taskbar {} {} {} {}", id, state::taskbar_state_name(t.state), t.progress,
                     since.value_or("-")));
  };
  road.push_project_taskbar = [note](host::HostCore&, const std::string& project) {
    note("project taskbar " + project);
  };
  road.cwd_follow_apply = [note](host::HostCore&, const std::string& id, const std::string& cwd) {
    note(fmt::format("cwd {} {}", id, cwd));
  };
  road.broadcast_desktop_state = [note](host::HostCore&) { note("desktop state"); };
  platform::bell_ring_set(nullptr);

  pump("s", "marker|output\x07");

  // The scans and the activity step come before the frame, the announcements after it. The grid
  // change is at 7, the end of this chunk, so it holds for the output that follows. The
  // desktop-state broadcast comes last and once, though several things in the session changed.
  const std::vector<std::string> expected = {
      "keep-awake",
      "launcher",
      "scan output\x07",
      "notices",
      "queries",
      "cwd scan",
      "activity",
      "frame output\x07",
      "grid s 7 100x40",
      "activity s idle 2026-01-01T00:00:01Z",
      "notice s Tests/second",
      "clipboard s copied",
      "completion s p make test 2026-01-01T00:00:00Z-2026-01-01T00:00:01Z",
      "taskbar s value 50 2026-01-01T00:00:00Z",
      "project taskbar p",
      "cwd s /work/here",
      "desktop state",
  };
  EXPECT_EQ(*calls, expected);

  ASSERT_TRUE(activity_input.has_value());
  EXPECT_EQ(activity_input->threshold_ms, 30000u);
  EXPECT_EQ(activity_input->prompt_marks, (std::vector<char>{'A', 'C'}));
  EXPECT_EQ(activity_input->progress_reports.size(), 1u);
  std::vector<std::uint32_t> pids = activity_input->shell_pids;
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{77, 4242}));
  EXPECT_EQ(activity_input->now, clock_->now());
  with_session("s", [](sessions::LiveSession& s) {
    EXPECT_EQ(s.last_command_line, "make test");
    EXPECT_EQ(s.last_running_title, "building");
    EXPECT_TRUE(s.tui.command_lines.empty());
    EXPECT_TRUE(s.tui.running_titles.empty());
    EXPECT_TRUE(s.tui.prompt_marks.empty());
    EXPECT_TRUE(s.tui.progress_reports.empty());
    EXPECT_TRUE(s.notice_pending);
    EXPECT_EQ(s.grid_epochs.back(), (wire::GridEpoch{7, 100, 40}));
    EXPECT_EQ(s.end_offset, 7u);
  });

  // A launch-marker step that keeps nothing ends the call: nothing journaled, nothing sent.
  calls->clear();
  road.launcher_watch_output = [](host::HostCore&, sessions::LiveSession&, std::string) {
    return std::string();
  };
  pump("s", "all marker");
  EXPECT_EQ(*calls, (std::vector<std::string>{"keep-awake"}));
  EXPECT_EQ(end_offset_of("s"), 7u);
}

TEST_F(PumpTest, RetainedTextKeepsTheNewestTwoMiBOfTheStream) {
  auto input = add_session("s");
  std::string all;
  std::size_t line = 0;
  // 2621440 bytes is 2.5 MiB, half a MiB over the budget of two, so the oldest text has to go
  // while the loop runs.
  while (all.size() < 2621440) {
    std::string chunk;
    while (chunk.size() < 9000) chunk += std::to_string(line++) + "\r\n";
    all += chunk;
    pump("s", chunk);
  }
  pump("s", "\x1b]133;A\x07$ ");
  all += "\x1b]133;A\x07$ ";
  const std::string text = text_of("s");
  EXPECT_LE(text.size(), stream::kRetainedTextBudget);
  EXPECT_GE(text.size(), stream::kRetainedTextBudget - 4096);
  EXPECT_EQ(text, all.substr(all.size() - text.size()));
  EXPECT_EQ(end_offset_of("s"), all.size());
  with_session("s", [&](sessions::LiveSession& s) {
    // The stream here is plain ASCII, so the tail can be cut at exactly its byte limit without
    // splitting a character.
    EXPECT_EQ(s.tail_text, all.substr(all.size() - stream::kTailTextBytes));
  });
}

TEST_F(PumpTest, SyncDebugJournalsEachSentChunkBesideTheLog) {
  keeper_test::UserFolders folders;
  keeper_test::ProcessEnvOverride env(folders);
  state::sync_debug_set(true);
  auto input = add_session("j");
  auto script = std::make_shared<std::deque<ScriptedScan>>();
  script_scanner(*core_, script);
  pump("j", "hello");
  script->push_back({verdict(TuiMode::Fullscreen, 0), std::nullopt});
  pump("j", "\x1b[2J");

  const std::string journal = state::debug_journal_path("j");
  EXPECT_EQ(keeper_test::read_file(journal), "hello" + std::string(stream::kHostAltEnter) + "\x1b[2J");
  struct stat st{};
  // lstat looks at the entry itself, so a link in the journal's place would show its own mode. The
  // mask keeps the permission bits, and 0600 leaves reading and writing to the owner alone.
  ASSERT_EQ(::lstat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string log = keeper_test::read_file(folders.log_path());
  EXPECT_NE(log.find("[journal] (t="), std::string::npos);
  EXPECT_NE(log.find("append session=j offset=0 len=5 journal_len=5"), std::string::npos) << log;
  // The lengths add up: 5 bytes of hello at offset 0, then 8 of host text and 4 of the clear, 12
  // bytes at offset 5, and the journal is 17 long.
  EXPECT_NE(log.find("append session=j offset=5 len=12 journal_len=17"), std::string::npos) << log;
  EXPECT_NE(log.find("repaint chunk (hex) = 1b 5b 3f 31 30 34 39 68 1b 5b 32 4a \n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("session=j mode=fullscreen reason=test at_offset=5"), std::string::npos) << log;

  // Both files are held open from their first line: a later chunk writes on them without looking at
  // the folder again (which would now refuse it: others could write to it).
  ASSERT_EQ(::chmod(folders.link_folder().c_str(), 0777), 0);
  pump("j", "more");
  // The folder must be private again before session k opens its journal below; otherwise the
  // folder itself could be the ground for refusing, and the symlink check would prove nothing.
  ASSERT_EQ(::chmod(folders.link_folder().c_str(), 0700), 0);
  EXPECT_EQ(keeper_test::read_file(journal),
            "hello" + std::string(stream::kHostAltEnter) + "\x1b[2Jmore");
  EXPECT_NE(keeper_test::read_file(folders.log_path()).find("append session=j offset=17 len=4 journal_len=21"),
            std::string::npos);

  // A journal path planted as a symlink is not followed.
  const std::string target = folders.base() + "/elsewhere.txt";
  { std::ofstream(target) << "untouched"; }
  ASSERT_EQ(::symlink(target.c_str(), state::debug_journal_path("k").c_str()), 0);
  auto k_input = add_session("k");
  pump("k", "secret");
  EXPECT_EQ(keeper_test::read_file(target), "untouched");
  state::sync_debug_set(false);
}

TEST_F(PumpTest, AWindowThatHoldsItsFrameBlocksNeitherOtherSessionsNorInput) {
  auto a_input = add_session("a");
  auto b_input = add_session("b");
  attach_window("w", "a");
  attach_window("w", "b");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool let_go = false;
  auto let_go_once = [&] {
    // Setting a promise twice throws, and this is called from the test body and again from the
    // guard below.
    if (!let_go) release.set_value();
    let_go = true;
  };
  auto entered_once = std::make_shared<std::once_flag>();
  // Runs on the pump's thread before the frame is recorded, and holds frames of session a until
  // released. Session b shares the window and passes straight through.
  link_->set_before_output([&, entered_once, released](const Frame& f) {
    if (f.session_id != "a") return;
    std::call_once(*entered_once, [&] { entered.set_value(); });
    released.wait();
  });

  // The destructor of a future from std::async waits for its thread. Locals are destroyed in
  // reverse order, so the guard has to be declared after this one to let the frame go first.
  auto held = std::async(std::launch::async, [this] { pump("a", "held"); });
  // Lets the held frame go however the test ends, before the pump's thread is waited for.
  struct LetGo {
    std::function<void()> go;
    ~LetGo() { go(); }
  } guard{let_go_once};
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

  auto other = std::async(std::launch::async, [this] {
    pump("b", "free");
    stream::desktop_session_input(*core_, "w", "a", "typed", std::nullopt);
    pump("a", "");  // an empty chunk is ignored without waiting
  });
  const bool other_done = other.wait_for(5s) == std::future_status::ready;
  // This future is declared after the guard and so is destroyed before it. Without letting go
  // here, a failed assertion would wait forever for a thread that is itself waiting for the
  // release.
  if (!other_done) let_go_once();
  ASSERT_TRUE(other_done) << "another session's pump or this session's input waited for the window";
  EXPECT_EQ(frames_for("w"), (std::vector<Frame>{{"w", "b", 0, "free"}}));
  EXPECT_EQ(a_input.recv_for(5s), std::optional<std::string>("typed"));
  // The held chunk is journaled already; only its frame waits.
  EXPECT_EQ(text_of("a"), "held");

  let_go_once();
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(frames_for("w").back(), (Frame{"w", "a", 0, "held"}));
  // The hook refers to locals of this test, so it is removed before they go.
  link_->set_before_output(nullptr);
}

// The stored completion threshold reaches the activity step snapped to its steps (5 s to 1 h), as
// the activity sweep and the snapshot take it, however it was stored.
TEST_F(PumpTest, TheCompletionThresholdReachesTheActivityStepSnapped) {
  auto input = add_session("s");
  std::optional<std::uint64_t> seen;
  core_->road.session_activity_step = [&](host::HostCore&, sessions::LiveSession&,
                                          const host::PumpActivityInput& in) {
    seen = in.threshold_ms;
    return host::PumpActivityOutcome{};
  };
  struct Case {
    std::uint64_t stored;
    std::uint64_t snapped;
  };
  // Each value goes to the nearest step, and a tie goes to the lower one: 6500 lies midway between
  // 5000 and 8000 and gives 5000, while 6501 gives 8000; 90000 lies midway between 60000 and
  // 120000 and gives 60000. Values outside the range take the nearest end, so 0 gives 5000 and the
  // largest 64-bit value gives 3600000.
  const std::vector<Case> cases = {
      {0, 5000},           {1, 5000},          {6500, 5000},   {6501, 8000},
      {8000, 8000},        {61000, 60000},     {90000, 60000}, {90001, 120000},
      {3600000, 3600000},  {3600001, 3600000}, {~std::uint64_t{0}, 3600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    {
      host::NamedGuard guard(core_->desktop_state_lock);
      core_->desktop_state.store.state.settings.completion_notice_threshold_ms = c.stored;
    }
    // Cleared so that a value from the case before cannot pass for this one when the step is not
    // called.
    seen.reset();
    pump("s", "x");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, c.snapped);
  }
}

}  // namespace
}  // namespace pellora::pump_test
