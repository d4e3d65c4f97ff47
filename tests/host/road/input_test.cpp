// The input function on live sessions held in memory: what is dropped, what is rewritten, what is
// queued, the bookkeeping each class of input gets, and the hooks that run after the lock.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/road/viewer_input.h"
#include "road.h"

namespace pellora::input_test {
namespace {

using sessions::ViewerKey;
using state::TuiMode;
using stream::session_write_input_from;

// The first test passes the same "w" straight to the resize call, and the log test expects this
// key to print as Desktop("w").
const ViewerKey kWindow = ViewerKey::desktop("w");
const std::string kEsc = "\x1b";

TEST_F(InputRoad, ExitedOrUnknownSessionsTakeNothing) {
  auto& s = add_session("gone", "p", "exited");
  // Set beforehand so that a wrongly cleared notice would show; the other fields checked below
  // start out empty or zero.
  s.notice_pending = true;
  // One id has a record that has exited, the other has no record at all. Both go through the input
  // path and the resize path, and each call carries a 100x30 grid that must not leave a viewport
  // or an owner behind.
  for (const std::string id : {"gone", "nowhere"}) {
    session_write_input_from(*core_, id, "ls\r", kWindow, std::make_pair(100, 30));
    stream::desktop_session_resize(*core_, "w", id, 100, 30, true);
  }
  EXPECT_TRUE(sent("gone").empty());
  EXPECT_FALSE(s.last_input_at || s.last_typed_at || s.echo_probe_at);
  EXPECT_FALSE(s.entered);
  EXPECT_TRUE(s.notice_pending);
  EXPECT_TRUE(s.viewports.empty());
  EXPECT_FALSE(s.grid_owner);
  EXPECT_EQ(s.interaction_seq, 0u);
  EXPECT_EQ(keep_awake_, 0);
  EXPECT_TRUE(recalls_.empty());
  EXPECT_TRUE(grids_.empty());
}

TEST_F(InputRoad, MouseReportsAreDroppedOnlyInCanonicalMode) {
  struct Case {
    std::string bytes;
    TuiMode mode;
    bool dropped;
  };
  // The classic form is counted in characters, not bytes: C3 BF is two bytes but one character, so
  // with 7F and "!" it makes three and is dropped. The accepted characters include the space and
  // U+00FF, while U+0100 and U+0001 fall outside. A near miss is forwarded whole, since swallowing
  // it would lose real input.
  const Case cases[] = {
      {kEsc + "[<0;10;5M", TuiMode::Canonical, true},
      {kEsc + "[<0;10;5m", TuiMode::Canonical, true},
      {kEsc + "[32;10;5M", TuiMode::Canonical, true},           // urxvt
      {kEsc + "[M !!", TuiMode::Canonical, true},               // classic, three characters
      {kEsc + "[M\xC3\xBF\x7F!", TuiMode::Canonical, true},     // U+00FF as UTF-8, U+007F
      {kEsc + "[<0;10;5M", TuiMode::Inline, false},
      {kEsc + "[<0;10;5M", TuiMode::Fullscreen, false},
      {kEsc + "[<0;10M", TuiMode::Canonical, false},            // two fields
      {kEsc + "[<0;10;5;1M", TuiMode::Canonical, false},        // four fields
      {kEsc + "[<0;;5M", TuiMode::Canonical, false},            // empty field
      {kEsc + "[<0;10;5Mx", TuiMode::Canonical, false},         // more after the report
      {kEsc + "[32;10;5m", TuiMode::Canonical, false},          // urxvt ends in M only
      {kEsc + "[M !!!", TuiMode::Canonical, false},             // four characters
      {kEsc + "[M !", TuiMode::Canonical, false},               // two characters
      {kEsc + "[M \xC4\x80!", TuiMode::Canonical, false},       // U+0100
      {kEsc + "[M \x01!", TuiMode::Canonical, false},           // a control character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // The predicate is checked alone first and then through the whole write, so a failure shows
    // whether the grammar or its use in the input path is at fault.
    EXPECT_EQ(stream::input_is_mouse_report(c.mode, c.bytes), c.dropped);
    auto& s = add_session("m", "p", "running", c.mode);
    session_write_input_from(*core_, "m", c.bytes, kWindow, std::nullopt);
    if (c.dropped) {
      EXPECT_TRUE(sent("m").empty());
      EXPECT_FALSE(s.last_input_at);
    } else {
      EXPECT_EQ(sent("m"), std::vector<std::string>{c.bytes});
      EXPECT_EQ(s.last_typed_at, now_);
    }
  }
}

TEST_F(InputRoad, FocusReportsOfSeveralViewersFoldIntoOne) {
  auto& s = add_session("f");
  const ViewerKey a = ViewerKey::desktop("a");
  const ViewerKey b = ViewerKey::remote("phone");
  const std::string in = kEsc + "[I";
  const std::string out = kEsc + "[O";
  struct Step {
    ViewerKey key;
    std::string report;
    std::uint32_t generation;
    std::vector<std::string> sent;
  };
  // The program should see one focus state however many viewers there are. The first report from a
  // makes the state focused and is sent. When b reports out, a still holds focus, so nothing goes
  // out; when a leaves too, nobody is left and the out report is sent. A new generation forgets
  // what was last sent, so even an unchanged state goes out once.
  const Step steps[] = {
      {a, in, 0, {in}},
      {b, out, 0, {}},   // still focused through a
      {a, out, 0, {out}},
      {a, out, 0, {}},   // repeated
      {b, out, 1, {out}},  // focus reporting switched on again: the state is sent once more
      {b, out, 1, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key.id + " " + step.report.substr(1));
    s.tui.focus_generation = step.generation;
    session_write_input_from(*core_, "f", step.report, step.key, std::nullopt);
    // Each step expects just its own bytes, so this relies on sent() handing over what was queued
    // since the previous call, not the whole history.
    EXPECT_EQ(sent("f"), step.sent);
  }
  // Focus reports are not typing.
  EXPECT_TRUE(s.last_input_at);
  EXPECT_FALSE(s.last_typed_at || s.echo_probe_at);
  EXPECT_EQ(s.interaction_seq, 0u);
  // Three of the six reports reach the program, in the first, third and fifth steps, and only
  // those keep the machine awake; folded reports do not count.
  EXPECT_EQ(keep_awake_, 3);
}

TEST_F(InputRoad, PasteNormalisesLineEndsAndKeepsTheBracketClosed) {
  struct Case {
    std::string text;
    bool bracketed;
    std::string bytes;
  };
  // A CRLF pair becomes one CR and a lone LF becomes one CR, so CR, CRLF, LF in the third case
  // gives three. With brackets on, each ESC in the text is removed and the rest of the sequence
  // stays as plain characters. Without brackets ESC is kept, because there is no closing marker to
  // protect.
  const Case cases[] = {
      {"a\r\nb\nc", true, kEsc + "[200~a\rb\rc" + kEsc + "[201~"},
      {"a\r\nb\nc", false, "a\rb\rc"},
      {"\r\r\n\n", false, "\r\r\r"},
      {"a" + kEsc + "[201~echo PWNED\r", true, kEsc + "[200~a[201~echo PWNED\r" + kEsc + "[201~"},
      // Taking out only the closing sequence would let the outer fragments form a new one.
      {kEsc + kEsc + "[201~[201~x", true, kEsc + "[200~[201~[201~x" + kEsc + "[201~"},
      {"a" + kEsc + "[Ab", false, "a" + kEsc + "[Ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(stream::paste_text_prepare(c.text, c.bracketed), c.bytes);
  }

  // The flag is the program's; an unknown session pastes plain.
  add_session("p1").tui.bracketed_paste = true;
  // If this marker went through intact, the program would take the paste as finished at "a" and
  // read the rest as typed keys, with the final CR acting as Enter.
  const std::string injected = "a" + kEsc + "[201~echo PWNED\r";
  EXPECT_EQ(stream::terminal_input_prepare_paste(*core_, "nowhere", injected), "a\x1b[201~echo PWNED\r");
  const std::string paste = stream::terminal_input_prepare_paste(*core_, "p1", injected);
  session_write_input_from(*core_, "p1", paste, kWindow, std::nullopt);
  const auto queued = sent("p1");
  ASSERT_EQ(queued.size(), 1u);
  const std::string& bytes = queued[0];
  ASSERT_TRUE(bytes.starts_with(kEsc + "[200~") && bytes.ends_with(kEsc + "[201~"));
  // Both markers are six bytes long, so dropping six from the front and twelve from the length
  // leaves the pasted text. The assertion above must come first, as a shorter string would make
  // the subtraction wrap around.
  EXPECT_EQ(bytes.substr(6, bytes.size() - 12).find('\x1b'), std::string::npos) << bytes;
}

TEST_F(InputRoad, TypingSetsItsTimesAndTheEchoProbe) {
  struct Case {
    std::string bytes;
    bool probe;
  };
  // A probe needs input that is likely to be echoed: at least one character that is not a control,
  // and no leading escape. CR is the exception among the controls. DEL alone gives no probe, but
  // DEL followed by NBSP does, and a byte that is not valid UTF-8 counts as printable.
  const Case cases[] = {
      {"ls", true},          {"\r", true},         {kEsc + "[A", false},
      {kEsc + "x", false},   {"\x03", false},      {"\t", false},
      {"\x7f", false},       {"\xC2\x85", false},  {"\x7f\xC2\xA0", true},  // NEL; then NBSP
      {"\xC3\xA9", true},    {"\xFF", true},       {"\x01 ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(stream::input_sets_echo_probe(c.bytes), c.probe);
    // The typing time is set in both states, but the busy time only while the session is active,
    // so each input runs once in each.
    for (auto activity : {state::Activity::Idle, state::Activity::Active}) {
      auto& s = add_session("t");
      s.session.activity = activity;
      // Moving the clock before each write keeps a time left from an earlier round from passing as
      // the new one.
      now_ += std::chrono::milliseconds(7);
      session_write_input_from(*core_, "t", c.bytes, kWindow, std::nullopt);
      EXPECT_EQ(s.last_input_at, now_);
      EXPECT_EQ(s.last_typed_at, now_);
      EXPECT_EQ(s.last_typed_busy_at.has_value(), activity == state::Activity::Active);
      EXPECT_EQ(s.echo_probe_at, c.probe ? std::optional<Instant>(now_) : std::nullopt);
      EXPECT_EQ(sent("t"), std::vector<std::string>{c.bytes});
    }
  }
}

TEST_F(InputRoad, RepliesPassWithoutTheTypingBookkeeping) {
  const std::string answered = kEsc + "[12;1R";
  const std::string report = kEsc + "]11;rgb:0000/0000/0000" + kEsc + "\\";
  const std::string stale = kEsc + "[3;1R";
  // The bytes alone do not decide the class here: two of the strings are cursor position replies
  // of the same shape, one answered and one stale, and they are treated differently.
  replies_ = {{answered, host::ReplyClass::Answered},
              {report, host::ReplyClass::UnsolicitedReport},
              {stale, host::ReplyClass::Stale}};
  auto& s = add_session("r");
  s.notice_pending = true;
  s.auto_opened = true;

  session_write_input_from(*core_, "r", stale, kWindow, std::make_pair(100, 30));
  EXPECT_TRUE(sent("r").empty());
  EXPECT_EQ(keep_awake_, 0);

  session_write_input_from(*core_, "r", answered, kWindow, std::make_pair(100, 30));
  EXPECT_EQ(sent("r"), std::vector<std::string>{answered});
  // An answered reply is queued but is not input from the user, so no input time is set; the
  // unsolicited report below does set it.
  EXPECT_FALSE(s.last_input_at);

  session_write_input_from(*core_, "r", report, kWindow, std::make_pair(100, 30));
  EXPECT_EQ(sent("r"), std::vector<std::string>{report});
  EXPECT_EQ(s.last_input_at, now_);

  EXPECT_FALSE(s.last_typed_at || s.echo_probe_at);
  EXPECT_TRUE(s.notice_pending);
  EXPECT_TRUE(s.auto_opened);
  EXPECT_TRUE(s.viewports.empty());
  // All three writes carried a 100x30 hint, yet the width stays 80, because a reply must not make
  // its viewer the one that sizes the terminal.
  EXPECT_EQ(s.cols, 80);
  EXPECT_EQ(s.interaction_seq, 0u);
  EXPECT_EQ(keep_awake_, 2);
  EXPECT_EQ(recalls_, (std::vector<Recall>{{"r", false, false}, {"r", false, false}}));
}

TEST_F(InputRoad, EnterAndTypingDriveTheHooksAfterTheLock) {
  auto& a = add_session("a", "p");
  auto& b = add_session("b", "p");
  add_session("other", "q");
  a.notice_pending = true;
  a.auto_opened = true;
  a.last_command_line = "make";
  a.last_running_title = "make: building";
  // This is the change the activity hook will report. Its timestamp is expected below both as the
  // start of the activity and as the time of the interaction.
  next_activity_ = host::ActivityChange{state::Activity::Active, "2026-01-02T03:04:05.678+00:00"};

  session_write_input_from(*core_, "a", "make\r", kWindow, std::nullopt);
  EXPECT_TRUE(a.entered);
  // Enter starts a new command, so the remembered command line and title of the previous one must
  // not survive it.
  EXPECT_FALSE(a.last_command_line || a.last_running_title);
  EXPECT_FALSE(a.notice_pending || a.auto_opened);
  EXPECT_EQ(a.session.activity, state::Activity::Active);
  EXPECT_EQ(a.session.activity_since, "2026-01-02T03:04:05.678+00:00");
  EXPECT_EQ(a.interaction_seq, 1u);
  EXPECT_EQ(a.session.interacted_at, "2026-01-02T03:04:05.678+00:00");
  EXPECT_EQ(activity_broadcasts_, std::vector<std::string>{"a"});
  EXPECT_EQ(desktop_broadcasts_, 1);

  // No Enter: no activity hook, nothing entered.
  session_write_input_from(*core_, "b", "x", kWindow, std::nullopt);
  EXPECT_FALSE(b.entered);
  session_write_input_from(*core_, "other", "y", kWindow, std::nullopt);  // another project
  session_write_input_from(*core_, "a", "z", kWindow, std::nullopt);     // b was used since
  session_write_input_from(*core_, "a", "z", kWindow, std::nullopt);     // a is the latest
  // The sequence is shared by all sessions: the five writes take 1 for a, 2 for b, 3 for other,
  // then 4 and 5 for a. Hence a ends at 5 and b stays at 2.
  EXPECT_EQ(a.interaction_seq, 5u);
  EXPECT_EQ(b.interaction_seq, 2u);
  // The last flag is true when the write makes its session the most recent one in its project. It
  // is false just for the final write, where a was already the latest in "p"; the write to "other"
  // does not disturb that order, being in "q".
  EXPECT_EQ(recalls_, (std::vector<Recall>{{"a", true, true},
                                           {"b", false, true},
                                           {"other", false, true},
                                           {"a", false, true},
                                           {"a", false, false}}));
  EXPECT_EQ(activity_broadcasts_.size(), 1u);
  EXPECT_EQ(keep_awake_, 5);
  EXPECT_TRUE(hooks_unlocked_);
}

TEST_F(InputRoad, TypedBytesStayOutOfTheDebugLog) {
  state::sync_debug_set(true);
  add_session("s");
  session_write_input_from(*core_, "s", "hunter2\r", kWindow, std::make_pair(100, 30));
  stream::remote_session_input(*core_, "c9", "s", "sw0rdfish", std::nullopt);
  // A session added without a mode is canonical, so this report is dropped and leaves a log line
  // of its own, which must not show the bytes either.
  session_write_input_from(*core_, "s", "\x1b[<0;1;1M", kWindow, std::nullopt);
  state::sync_debug_set(false);
  const std::string text = log();
  EXPECT_NE(text.find("[input]"), std::string::npos) << text;
  EXPECT_NE(text.find("session=s controller=Desktop(\"w\") bytes=8 grid_hint=100x30 "
                      "data=<redacted>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("session=s controller=Remote(\"c9\") bytes=9 grid_hint=none data=<redacted>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("dropped mouse report outside TUI session=s\n"), std::string::npos) << text;
  // The first write's grid hint is what resized the session; the offset is 0 because no output has
  // been produced yet.
  EXPECT_NE(text.find("change session=s new=100x30 at_offset=0\n"), std::string::npos) << text;
  // Fragments are searched for instead of the whole words, so that a partly cut or split copy of
  // the typed text would be found as well.
  EXPECT_EQ(text.find("hunter"), std::string::npos);
  EXPECT_EQ(text.find("fish"), std::string::npos);
}

}  // namespace
}  // namespace pellora::input_test
