// The whole output road on a real keeper and a real bash: the session made as session creation
// makes it, its output road started with the pump, a registered window on a recording link and an
// authenticated device in the registry.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "recording_desktop_link.h"
#include "host/remote/remote_clients.h"
#include "host/model/pty_session.h"
#include "host/sessions/sessions_create.h"
#include "host/core/window_registry.h"
#include "host/model/live_record.h"
#include "host/road/host_replies.h"
#include "host/road/output_pump.h"
#include "host/road/tui_scan.h"
#include "host/road/viewer_input.h"
#include "host/shells/shell_hooks.h"

namespace pellora::pump_test {
namespace {

using namespace std::chrono_literals;
using Frame = host::RecordingDesktopLink::Frame;
using sessions_test::Clock;

sessions::SessionCommand plain_bash() {
  sessions::SessionCommand command;
  command.argv = {"/bin/bash", "--norc", "--noprofile"};
  command.env = {{"PS1", "$ "}, {"TERM", "xterm-256color"}, {"PATH", "/usr/bin:/bin"}};
  return command;
}

class RoadTest : public sessions_test::SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    link_ = std::make_shared<host::RecordingDesktopLink>(std::vector<std::string>{"w"});
    core_->desktop_link = link_;
  }

  // Creates the keeper session and starts its road, with window "w" showing it.
  void start(const std::string& id, std::uint16_t cols, std::uint16_t rows,
             const sessions::SessionCommand& command = plain_bash()) {
    auto record = sessions_test::session_record(id);
    record.status = "running";
    auto created = sessions::sessions_create(*core_, record, command, cols, rows, "{}");
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(created->hosted);
    {
      host::NamedGuard guard(core_->desktop_state_lock);
      auto& windows = core_->desktop_state.windows;
      (void)host::windows_rebind_label(windows, "w", "p");
      host::windows_add_to_set(windows, "w", id);
    }
    ASSERT_TRUE(stream::session_output_start(core_, id, std::move(created->reader),
                                             created->grid_slot));
  }

  // Waits until the window's frames, joined, hold `needle` after position `from`.
  bool wait_output(const std::string& needle, std::size_t from = 0,
                   std::chrono::milliseconds timeout = 30s) {
    std::string joined;
    std::size_t taken = 0;
    return link_->wait_frames(
        [&](const std::vector<Frame>& frames) {
          for (; taken < frames.size(); ++taken) joined += frames[taken].data;
          return joined.find(needle, from) != std::string::npos;
        },
        timeout);
  }

  std::string window_text() const {
    std::string joined;
    for (const auto& f : link_->frames()) joined += f.data;
    return joined;
  }

  // Waits until the session's end offset has not moved for `quiet`.
  void settle(const std::string& id, std::chrono::milliseconds quiet = 300ms) {
    std::uint64_t last = 0;
    auto since = Clock::now();
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      std::uint64_t now_offset = 0;
      {
        host::NamedGuard guard(core_->desktop_state_lock);
        now_offset = core_->desktop_state.sessions.at(id).end_offset;
      }
      if (now_offset != last) {
        last = now_offset;
        since = Clock::now();
      } else if (Clock::now() - since >= quiet) {
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::shared_ptr<host::RecordingDesktopLink> link_;
};

TEST_F(RoadTest, ShellOutputReachesWindowAndDeviceAtContiguousOffsets) {
  const std::string id = "e2e";
  auto device = remote::remote_client_connect(*core_, "c-device");
  remote::remote_client_authenticate(*core_, "c-device", "dev-1");
  remote::remote_client_set_attached(*core_, "c-device", id, true);
  auto anonymous = remote::remote_client_connect(*core_, "c-anon");
  remote::remote_client_set_attached(*core_, "c-anon", id, true);
  start(id, 100, 30);
  ASSERT_TRUE(wait_output("$ ")) << window_text();

  stream::desktop_session_input(*core_, "w", id, "stty size; seq 1 200000\r", std::nullopt);
  ASSERT_TRUE(wait_output("\n200000\r\n")) << window_text().size();
  const std::size_t last_number = window_text().find("\n200000\r\n");
  ASSERT_TRUE(wait_output("$ ", last_number));
  settle(id);

  const auto frames = link_->frames();
  ASSERT_FALSE(frames.empty());
  std::uint64_t offset = 0;
  std::string joined;
  for (const auto& f : frames) {
    EXPECT_EQ(f.label, "w");
    EXPECT_EQ(f.session_id, id);
    ASSERT_EQ(f.offset, offset) << "frame " << (&f - frames.data());
    offset += f.data.size();
    joined += f.data;
  }
  EXPECT_NE(joined.find("30 100\r\n"), std::string::npos);
  EXPECT_NE(joined.find("\r\n199999\r\n200000\r\n"), std::string::npos);

  // The device got the same (offset, data) pairs in the same order.
  std::vector<std::pair<std::uint64_t, std::string>> got;
  while (got.size() < frames.size()) {
    auto text = device.recv_for(5s);
    ASSERT_TRUE(text.has_value()) << got.size() << " of " << frames.size();
    const auto message = nlohmann::json::parse(*text);
    if (message["type"] != "session.output") continue;
    EXPECT_EQ(message["sessionId"], id);
    got.emplace_back(message["offset"].get<std::uint64_t>(), message["data"].get<std::string>());
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(got[i].first, frames[i].offset) << i;
    EXPECT_EQ(got[i].second, frames[i].data) << i;
  }
  EXPECT_FALSE(anonymous.try_recv().has_value());

  host::NamedGuard guard(core_->desktop_state_lock);
  const auto& live = core_->desktop_state.sessions.at(id);
  EXPECT_EQ(live.end_offset, offset);
  EXPECT_LE(live.text.size(), stream::kRetainedTextBudget);
  EXPECT_EQ(live.text.view(), std::string_view(joined).substr(joined.size() - live.text.size()));
}

TEST_F(RoadTest, AGridTheKeeperReportsLandsAfterTheTextBeforeIt) {
  std::mutex seen_mutex;
  std::vector<wire::GridEpoch> broadcasts;
  core_->road.broadcast_session_grid = [&](host::HostCore&, const std::string& session,
                                           const wire::GridEpoch& e) {
    std::lock_guard lock(seen_mutex);
    if (session == "k") broadcasts.push_back(e);
  };
  start("k", 80, 24);
  stream::desktop_session_input(*core_, "w", "k", "echo ready-$((1+1))\r", std::nullopt);
  ASSERT_TRUE(wait_output("ready-2\r\n")) << window_text();
  settle("k");

  std::uint64_t offset_at_resize = 0;
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    auto& live = core_->desktop_state.sessions.at("k");
    ASSERT_TRUE(live.grid_in_stream);
    offset_at_resize = live.end_offset;
    EXPECT_FALSE(sessions::pty_session_resize(live, 90, 25));
    EXPECT_EQ(live.grid_epochs.size(), 1u);
  }
  const auto deadline = Clock::now() + 5s;
  std::vector<wire::GridEpoch> epochs;
  while (Clock::now() < deadline) {
    {
      host::NamedGuard guard(core_->desktop_state_lock);
      epochs = core_->desktop_state.sessions.at("k").grid_epochs;
    }
    if (epochs.size() == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(epochs.size(), 2u);
  EXPECT_EQ(epochs[1], (wire::GridEpoch{offset_at_resize, 90, 25}));
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(broadcasts, (std::vector<wire::GridEpoch>{epochs[1]}));
  }
  const std::size_t before = window_text().size();
  stream::desktop_session_input(*core_, "w", "k", "stty size\r", std::nullopt);
  EXPECT_TRUE(wait_output("25 90\r\n", before)) << window_text().substr(before);
}

TEST_F(RoadTest, APasteIntoBashWithBracketedPasteOnSitsOnTheCommandLine) {
  // Readline's own defaults: an interactive bash switches bracketed paste on at each prompt; the
  // full-screen scan reads the switches.
  host::tui_road_install(core_->road);
  auto command = plain_bash();
  command.env["INPUTRC"] = "/dev/null";
  start("p", 100, 30, command);
  ASSERT_TRUE(wait_output("\x1b[?2004h$ ")) << testing::PrintToString(window_text());

  // Run at once, either command would print its word with the number worked out.
  const std::vector<std::string> pastes = {
      "echo o$((1))ne\necho t$((2))wo\n",
      "echo o$((1))ne\x1b[201~\necho t$((2))wo\n",  // a closing mark inside the text
  };
  for (const auto& paste : pastes) {
    SCOPED_TRACE(testing::PrintToString(paste));
    const std::size_t before = window_text().size();
    const std::string bytes = stream::terminal_input_prepare_paste(*core_, "p", paste);
    EXPECT_TRUE(bytes.starts_with("\x1b[200~")) << testing::PrintToString(bytes);
    stream::desktop_session_input(*core_, "w", "p", bytes, std::nullopt);
    // Readline shows the whole paste on its command line.
    ASSERT_TRUE(wait_output("t$((2))wo", before)) << testing::PrintToString(window_text().substr(before));
    // Ctrl+C drops the line. Readline switches bracketed paste off and on more than once while it
    // handles the interrupt ("\e[?2004l\r\e[?2004h\e[?2004l\r\r\n\e[?2004h$ "); a paste sent
    // between two of those switches is read as typed lines. The next paste waits for the switch on
    // that comes with the new prompt.
    const std::size_t at_interrupt = window_text().size();
    stream::desktop_session_input(*core_, "w", "p", "\x03", std::nullopt);
    ASSERT_TRUE(wait_output("\x1b[?2004h$ ", at_interrupt))
        << testing::PrintToString(window_text().substr(at_interrupt));
  }
  const std::size_t before = window_text().size();
  stream::desktop_session_input(*core_, "w", "p", "echo do$((3))ne\r", std::nullopt);
  ASSERT_TRUE(wait_output("do3ne\r\n", before)) << testing::PrintToString(window_text().substr(before));
  const std::string text = window_text();
  EXPECT_EQ(text.find("o1ne"), std::string::npos) << testing::PrintToString(text);
  EXPECT_EQ(text.find("t2wo"), std::string::npos) << testing::PrintToString(text);
}

// Keys typed in bursts of 20, with a paste among them larger than the road's channel takes at once,
// come back from cat through the keeper and the whole road in order, with no byte lost or doubled,
// at contiguous offsets: output handed on by the keeper link's thread and output read by the
// session's reader thread keep one order.
TEST_F(RoadTest, KeysTypedInABurstAreEchoedInOrderWithNoByteLost) {
  sessions::SessionCommand command;
  command.argv = {"/bin/sh", "-c", "stty raw -echo; printf READY; exec cat"};
  command.env = {{"TERM", "xterm-256color"}, {"PATH", "/usr/bin:/bin"}};
  start("b", 80, 24, command);
  ASSERT_TRUE(wait_output("READY")) << testing::PrintToString(window_text());
  const std::size_t before = window_text().find("READY") + 5;

  std::string typed;
  auto burst = [&](int round) {
    for (int i = 0; i < 20; ++i) {
      const std::string key(1, static_cast<char>('a' + (i + round) % 26));
      stream::desktop_session_input(*core_, "w", "b", key, std::nullopt);
      typed += key;
    }
  };
  burst(0);
  std::string paste;
  for (int n = 0; paste.size() < 128 * 1024; ++n) paste += std::to_string(n) + ",";
  stream::desktop_session_input(*core_, "w", "b", paste, std::nullopt);
  typed += paste;
  burst(1);
  burst(2);

  std::string echoed;
  const bool whole = link_->wait_frames(
      [&](const std::vector<Frame>& frames) {
        std::string joined;
        for (const auto& f : frames) joined += f.data;
        echoed = joined.size() > before ? joined.substr(before) : std::string();
        return echoed.size() >= typed.size();
      },
      60s);
  ASSERT_TRUE(whole) << echoed.size() << " of " << typed.size() << " bytes came back";
  EXPECT_TRUE(echoed == typed) << "the echo differs from byte "
                               << std::mismatch(echoed.begin(), echoed.end(), typed.begin(),
                                                typed.end()).first - echoed.begin();
  std::uint64_t offset = 0;
  for (const auto& f : link_->frames()) {
    ASSERT_EQ(f.offset, offset);
    offset += f.data.size();
  }
}

TEST_F(RoadTest, TheHostAnswersBashsQueryWhileNobodyViews) {
  host::tui_road_install(core_->road);
  host::host_replies_road_install(core_->road);
  start("q", 80, 24);
  ASSERT_TRUE(wait_output("$ ")) << testing::PrintToString(window_text());
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    host::windows_remove_from_set(core_->desktop_state.windows, "w", "q");
  }
  stream::session_write_input_from(
      *core_, "q", "printf '\\e[c'; IFS= read -rs -d c -t 2 r; printf '<%q>\\n' \"$r\"\r",
      sessions::ViewerKey::desktop("w"), std::nullopt);
  const std::string answer = "<$'\\E[?1;2'>";
  const auto deadline = Clock::now() + 20s;
  std::string tail;
  while (Clock::now() < deadline) {
    {
      host::NamedGuard guard(core_->desktop_state_lock);
      tail = core_->desktop_state.sessions.at("q").tail_text;
    }
    if (tail.find(answer) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(tail.find(answer), std::string::npos) << testing::PrintToString(tail);
}

// The host answers a colour query from the scheme the session shows while nobody views it.
TEST_F(RoadTest, TheHostAnswersBashsColourQueryFromTheScheme) {
  host::tui_road_install(core_->road);
  host::host_replies_road_install(core_->road);
  struct Row {
    bool dark;
    std::string light_scheme;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {true, "", "rgb:0000/0000/0000"},
      {false, "iterm2-solarized-light", "rgb:fdfd/f6f6/e3e3"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::string id = "c" + std::to_string(i);
    SCOPED_TRACE(id);
    core_->system_prefers_dark = row.dark;
    {
      host::NamedGuard guard(core_->desktop_state_lock);
      core_->desktop_state.store.state.settings.terminal_light_scheme_id = row.light_scheme;
    }
    start(id, 80, 24);
    ASSERT_TRUE(wait_output("$ ")) << testing::PrintToString(window_text());
    {
      host::NamedGuard guard(core_->desktop_state_lock);
      host::windows_remove_from_set(core_->desktop_state.windows, "w", id);
    }
    stream::session_write_input_from(
        *core_, id,
        "printf '\\e]11;?\\a'; IFS= read -rs -d '\\' -t 2 r; printf '<%q>\\n' \"$r\"\r",
        sessions::ViewerKey::desktop("w"), std::nullopt);
    const std::string answer = "<$'\\E]11;" + row.answer + "\\E'>";
    const auto deadline = Clock::now() + 20s;
    std::string tail;
    while (Clock::now() < deadline) {
      {
        host::NamedGuard guard(core_->desktop_state_lock);
        tail = core_->desktop_state.sessions.at(id).tail_text;
      }
      if (tail.find(answer) != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(tail.find(answer), std::string::npos) << testing::PrintToString(tail);
  }
}

// Real programs through a real keeper and shell, told apart by the scanner the road installs.
struct ProgramCase {
  std::string name;
  bool hooks;                 // bash with the prompt marks; else sh without them
  std::string program;        // probed before the case runs; empty: none needed
  std::string command;        // typed at the prompt
  std::string quit;           // typed once the program is in front
  std::string raise;          // the verdict that brings the program to the front
  std::vector<std::string> back;  // the verdicts allowed at the prompt again
  bool late_input = false;    // input typed a second after the program left
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

// The road with the scanner installed and the verdicts it gives recorded in order.
class VerdictsTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    // The road's clock, moved on by hand where a case waits out a rule's time.
    core_->monotonic_now = [this] { return Clock::now() + std::chrono::milliseconds(skew_ms_.load()); };
    host::tui_road_install(core_->road);
    host::host_replies_road_install(core_->road);
    auto scan = core_->road.tui_scan;
    core_->road.tui_scan = [this, scan](host::HostCore& core, sessions::LiveSession& s,
                                        std::string_view chunk, std::chrono::steady_clock::time_point now) {
      auto verdict = scan(core, s, chunk, now);
      if (verdict) {
        std::lock_guard lock(verdicts_mutex_);
        verdicts_.push_back(verdict->reason);
      }
      return verdict;
    };
  }

  std::vector<std::string> verdicts() const {
    std::lock_guard lock(verdicts_mutex_);
    return verdicts_;
  }

  sessions::SessionCommand shell(bool hooks) const {
    sessions::SessionCommand command;
    command.env = {{"PS1", "$ "}, {"TERM", "xterm-256color"}, {"PATH", "/usr/bin:/bin"},
                   {"HOME", folders_->home()}};
    if (!hooks) {
      command.argv = {"/bin/sh"};
      return command;
    }
    const std::string rc = folders_->base() + "/bashrc";
    // The system's start-up file may set its own prompt; the test's comes last.
    std::ofstream(rc) << sessions::shell_hook_bashrc() << "\nPS1='$ '\n";
    command.argv = {"/bin/bash", "--noprofile", "--rcfile", rc, "-i"};
    return command;
  }

  // Waits until the verdicts number `count`, answering the program's cursor-position queries as
  // the window's terminal would.
  bool wait_verdicts(const std::string& id, std::size_t count, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      answer_queries(id);
      if (verdicts().size() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Answers the cursor-position queries the window has been sent and not answered yet.
  void answer_queries(const std::string& id) {
    const std::string text = window_text();
    std::size_t asked = 0;
    for (auto at = text.find("\x1b[6n"); at != std::string::npos; at = text.find("\x1b[6n", at + 1)) ++asked;
    for (; answered_ < asked; ++answered_) {
      stream::desktop_session_input(*core_, "w", id, "\x1b[3;1R", std::nullopt);
    }
  }

  // Waits until the window has had no output for 300 ms, answering queries meanwhile.
  void settle_answering(const std::string& id) {
    std::size_t last = 0;
    auto since = Clock::now();
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      answer_queries(id);
      const std::size_t size = window_text().size();
      if (size != last) {
        last = size;
        since = Clock::now();
      } else if (Clock::now() - since >= 300ms) {
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::atomic<std::int64_t> skew_ms_{0};
  mutable std::mutex verdicts_mutex_;
  std::vector<std::string> verdicts_;
  std::size_t answered_ = 0;
};

class ProgramsTest : public VerdictsTest, public testing::WithParamInterface<ProgramCase> {};

TEST_P(ProgramsTest, TheScannerTellsTheProgramApart) {
  const ProgramCase& c = GetParam();
  if (!c.program.empty() && ::access(c.program.c_str(), X_OK) != 0) {
    GTEST_SKIP() << c.program << " is not installed";
  }
  const std::string id = c.name;
  start(id, 80, 24, shell(c.hooks));
  ASSERT_TRUE(wait_output("$ ")) << testing::PrintToString(window_text());
  stream::desktop_session_input(*core_, "w", id, c.command + "\r", std::nullopt);
  ASSERT_TRUE(wait_verdicts(id, 1)) << testing::PrintToString(window_text());
  EXPECT_EQ(verdicts().front(), c.raise) << testing::PrintToString(window_text());
  // The program has drawn its screen and waits for keys.
  settle_answering(id);
  const std::size_t before = window_text().size();
  stream::desktop_session_input(*core_, "w", id, c.quit, std::nullopt);
  if (c.late_input) {
    // Back at the plain prompt, the next input comes a second later.
    ASSERT_TRUE(wait_output("$ ", before)) << testing::PrintToString(window_text().substr(before));
    skew_ms_ += 1000;
    stream::desktop_session_input(*core_, "w", id, "echo back\r", std::nullopt);
  }
  ASSERT_TRUE(wait_verdicts(id, 2)) << testing::PrintToString(window_text());
  const auto seen = verdicts();
  EXPECT_NE(std::find(c.back.begin(), c.back.end(), seen[1]), c.back.end())
      << testing::PrintToString(seen);
  settle_answering(id);
  EXPECT_EQ(verdicts().size(), 2u) << testing::PrintToString(verdicts());
  host::NamedGuard guard(core_->desktop_state_lock);
  EXPECT_EQ(core_->desktop_state.sessions.at(id).session.tui_mode, state::TuiMode::Canonical);
}

const std::vector<std::string> kBackAtPrompt = {"osc133", "alt-exit"};

INSTANTIATE_TEST_SUITE_P(
    RealPrograms, ProgramsTest,
    testing::Values(
        ProgramCase{"vim", true, "/usr/bin/vim", "vim -u NONE -i NONE -N -n", ":q\r", "alt-enter",
                    kBackAtPrompt},
        ProgramCase{"less", true, "/usr/bin/less", "seq 1 200 | LESS= less", "q", "alt-enter",
                    kBackAtPrompt},
        ProgramCase{"htop", true, "/usr/bin/htop", "htop", "q", "alt-enter", kBackAtPrompt},
        ProgramCase{"fzf", true, "/usr/bin/fzf", "seq 1 100 | fzf --height 10", "\x03",
                    "mouse-focus", kBackAtPrompt},
        ProgramCase{"vim_in_sh", false, "/usr/bin/vim", "vim -u NONE -i NONE -N -n", ":q\r",
                    "alt-enter", {"alt-exit"}, true}),
    [](const testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

// A scroll region set under two drawn rows in a shell without marks: the program is taken for a
// full-screen one, and the host puts it on the alternate screen before the region takes effect.
TEST_F(VerdictsTest, AScrollRegionUnderTwoDrawnRowsIsAFullScreenProgram) {
  start("r", 80, 24, shell(false));
  ASSERT_TRUE(wait_output("$ ")) << testing::PrintToString(window_text());
  stream::desktop_session_input(*core_, "w", "r", "printf 'a\\nb\\n\\033[1;20r'\r", std::nullopt);
  ASSERT_TRUE(wait_output("\x1b[1;20r")) << testing::PrintToString(window_text());
  ASSERT_TRUE(wait_verdicts("r", 1));
  EXPECT_EQ(verdicts(), std::vector<std::string>{"stbm-draw"});
  const std::string text = window_text();
  const std::size_t region = text.find("\x1b[1;20r");
  const std::size_t alternate = text.find("\x1b[?1049h");
  EXPECT_LT(alternate, region) << testing::PrintToString(text);
  host::NamedGuard guard(core_->desktop_state_lock);
  EXPECT_EQ(core_->desktop_state.sessions.at("r").session.tui_mode, state::TuiMode::Fullscreen);
}

}  // namespace
}  // namespace pellora::pump_test
