// Sessions across hosts. The meta text's reading rules and the resume order as tables; in-process,
// a real keeper's kept sessions resumed into a core whose road hooks record what the replay did;
// and real `pellora --host` processes resuming crafted keeper sessions in tab order, rewriting their
// metas, coming back after a crash and handing over to a second host.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "recording_desktop_link.h"
#include "host/consoles/hosted_meta.h"
#include "host/consoles/keeper_client.h"
#include "host/consoles/keeper_link.h"
#include "host/sessions/keeper_link_registry.h"
#include "host/lifecycle/session_resume.h"
#include "host/core/host_core.h"
#include "host/lifecycle/host_lifecycle.h"
#include "host/records/record_json.h"
#include "host/store/state_store.h"
#include "host_fixture.h"

namespace pellora::host_main_test {
namespace {

namespace fs = std::filesystem;
using keeper_test::read_file;
using sessions::HostedMeta;
using sessions::TabPlace;
using wire::Control;

// Checks that terminal sessions outlive the host that showed them. Small helpers build the records
// a meta carries; keep_sessions spawns processes in a keeper with such metas and leaves by a
// hand-over, after which an in-process core or a started host picks them up. Results are read from
// recording hooks, from the log and from the keeper itself through peek_sessions. Some session
// scripts wait for a file that the test creates, so their output falls on the chosen side of a
// resize or a resume.
state::TerminalSession session_record(std::string id, std::string project_id, std::string created) {
  state::TerminalSession s;
  s.id = std::move(id);
  s.project_id = std::move(project_id);
  s.title = "bash";
  s.cwd = "/tmp";
  s.shell_id = "bash";
  s.status = "running";
  s.created_at = std::move(created);
  return s;
}

// Persistent unless the caller clears it, as the crafted unknown project does. The creation time
// is fixed so that records can be compared whole after a round trip.
state::Project project_record(std::string id, std::string name, std::string path) {
  state::Project p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.path = std::move(path);
  p.persistent = true;
  p.created_at = "2026-01-01T00:00:00Z";
  return p;
}

// ---- the meta text ----

TEST(HostedMetaText, EncodesInOrderAndReadsBack) {
  const auto s = session_record("s1", "p1", "2026-01-02T00:00:00Z");
  const auto p = project_record("p1", "One", "/tmp/one");
  const std::string text = sessions::hosted_meta_encode(s, p, true, TabPlace{3, true});
  EXPECT_EQ(text.rfind("{\"session\":{", 0), 0u) << text;
  // The keys are compared by position in the text, because a parsed object would no longer show
  // the order they were written in.
  const auto look = text.find("\"look_here\":true");
  const auto tab = text.find("\"tab_index\":3");
  const auto sel = text.find("\"selected\":true");
  ASSERT_NE(look, std::string::npos);
  EXPECT_LT(look, tab);
  EXPECT_LT(tab, sel);
  auto back = sessions::hosted_meta_parse(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (HostedMeta{s, p, true, TabPlace{3, true}}));
  // No tab place: no "tab_index" key at all.
  EXPECT_EQ(sessions::hosted_meta_encode(s, p, false, TabPlace{}).find("tab_index"), std::string::npos);
}

// The bytes ff and fe occur in no valid UTF-8, and a JSON writer may refuse them. Encoding must
// still give text that reads back; the test pins that the readable "bad " survives, not what takes
// the place of the two bytes.
TEST(HostedMetaText, NeverFailsOnTextThatIsNotUtf8) {
  auto s = session_record("s1", "p1", "2026-01-02T00:00:00Z");
  s.title = std::string("bad \xff\xfe title");
  const std::string text =
      sessions::hosted_meta_encode(s, project_record("p1", "One", "/tmp"), false, TabPlace{});
  ASSERT_FALSE(text.empty());
  auto back = sessions::hosted_meta_parse(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_NE(back->session.title.find("bad "), std::string::npos);
}

TEST(HostedMetaText, InputTable) {
  const std::string session = state::compact_text(session_record("s1", "p1", "2026-01-02T00:00:00Z"));
  const std::string project = state::compact_text(project_record("p1", "One", "/tmp/one"));
  // The two required members without their braces, so that a row can put further keys before or
  // after them. In the format strings below "{{" and "}}" stand for single braces.
  const std::string both = fmt::format("\"session\":{},\"project\":{}", session, project);
  struct Case {
    std::string name;
    std::string text;
    bool readable;
    // The defaults are what a meta without the optional keys must read as, so rows that give no
    // more than readable still have these values checked. A null reads the same as a missing key.
    bool look_here = false;
    std::optional<std::uint64_t> tab_index = std::nullopt;
    bool selected = false;
  };
  const std::vector<Case> cases = {
      {"nothing optional", fmt::format("{{{}}}", both), true, false, std::nullopt, false},
      {"all set", fmt::format("{{{},\"look_here\":true,\"tab_index\":7,\"selected\":true}}", both),
       true, true, 7, true},
      {"nulls", fmt::format("{{{},\"look_here\":null,\"tab_index\":null,\"selected\":null}}", both),
       true, false, std::nullopt, false},
      {"unknown keys ignored", fmt::format("{{\"x\":[1,{{}}],{},\"later\":\"y\"}}", both), true},
      {"trailing white space", fmt::format("{{{}}} \n\t", both), true},
      {"no project", fmt::format("{{\"session\":{}}}", session), false},
      {"no session", fmt::format("{{\"project\":{}}}", project), false},
      {"second session", fmt::format("{{{},\"session\":{}}}", both, session), false},
      {"second project", fmt::format("{{{},\"project\":{}}}", both, project), false},
      {"second look_here", fmt::format("{{{},\"look_here\":true,\"look_here\":true}}", both), false},
      {"text after the object", fmt::format("{{{}}} x", both), false},
      {"a second object", fmt::format("{{{}}}{{}}", both), false},
      {"unfinished", "{", false},
      {"empty", "", false},
      {"an array", "[]", false},
      {"session not a record", fmt::format("{{\"session\":1,\"project\":{}}}", project), false},
      {"tab_index negative", fmt::format("{{{},\"tab_index\":-1}}", both), false},
  };
  for (const auto& c : cases) {
    auto got = sessions::hosted_meta_parse(c.text);
    // An assertion and not an expectation: past this point got holds a value exactly when the row
    // says so. Known keys given twice, anything but white space after the object and a negative
    // tab_index must all be refused, while unknown keys are skipped.
    ASSERT_EQ(got.has_value(), c.readable) << c.name << ": " << (got ? "" : got.error());
    if (!got) continue;
    EXPECT_EQ(got->look_here, c.look_here) << c.name;
    EXPECT_EQ(got->place.tab_index, c.tab_index) << c.name;
    EXPECT_EQ(got->place.selected, c.selected) << c.name;
    EXPECT_EQ(got->session.id, "s1") << c.name;
    EXPECT_EQ(got->project.id, "p1") << c.name;
  }
}

// ---- entries and their order ----

TEST(ResumeOrder, TabIndexThenCreatedAtWithStandInsAmongThoseWithout) {
  sessions::StandInFacts facts;
  facts.shell_id = "sh";
  facts.now_text = "2026-06-01T00:00:00Z";
  facts.home = "/home/someone";
  // Knows pid 42 and no other, so the broken session with pid 43 has to fall back to home.
  facts.process_cwd = [](std::uint32_t pid) -> std::optional<std::string> {
    if (pid == 42) return std::string("/srv/work");
    return std::nullopt;
  };
  const auto p = project_record("p", "P", "/tmp");
  auto info = [&](std::string id, std::optional<std::uint64_t> tab, std::string created) {
    wire::SessionInfo i;
    i.id = id;
    i.pid = 7;
    i.meta = sessions::hosted_meta_encode(session_record(id, "p", created), p, false,
                                          TabPlace{tab, false});
    return i;
  };
  // Two sessions with unreadable metas, one unfinished and one no JSON at all. They differ in pid
  // as well, so one gets its folder from the process and the other from home.
  wire::SessionInfo broken;
  broken.id = "broken";
  broken.pid = 42;
  broken.meta = "{";
  wire::SessionInfo gone_cwd = broken;
  gone_cwd.id = "broken-2";
  gone_cwd.pid = 43;
  gone_cwd.meta = "not json";
  const std::vector<wire::SessionInfo> kept = {
      info("none-late", std::nullopt, "2026-03-01T00:00:00Z"), broken,
      info("two", 2, "2026-01-01T00:00:00Z"), info("zero-b", 0, "2026-02-02T00:00:00Z"),
      info("none-early", std::nullopt, "2026-01-01T00:00:00Z"), gone_cwd,
      info("zero-a", 0, "2026-02-01T00:00:00Z")};
  std::vector<sessions::ResumeEntry> entries;
  for (const auto& k : kept) entries.push_back(sessions::resume_entry_for(k, facts));
  sessions::resume_entries_order(entries);
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.info.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"zero-a", "zero-b", "two", "none-early", "none-late",
                                           "broken", "broken-2"}));
  const auto& stand_in = entries[5];
  ASSERT_TRUE(stand_in.unreadable);
  EXPECT_EQ(stand_in.meta.session.id, "broken");
  EXPECT_EQ(stand_in.meta.session.title, "Terminal");
  EXPECT_EQ(stand_in.meta.session.cwd, "/srv/work");
  EXPECT_EQ(stand_in.meta.session.shell_id, "sh");
  EXPECT_EQ(stand_in.meta.session.created_at, "2026-06-01T00:00:00Z");
  EXPECT_FALSE(stand_in.meta.place.tab_index);
  EXPECT_EQ(entries[6].meta.session.cwd, "/home/someone") << "no folder for the process: home";
  EXPECT_FALSE(entries[0].unreadable);
}

// A project counts by its latest time: "a" by 2026-02-01 and "b" by 2026-03-01, their older
// entries adding nothing. "c" leads because its text goes on after the same date, which sorts it
// later.
TEST(ResumeOrder, StartupProjectsMostRecentFirstEachOnce) {
  EXPECT_EQ(sessions::startup_project_order({{"2026-01-01", "a"},
                                             {"2026-03-01", "b"},
                                             {"2026-02-01", "a"},
                                             {"2026-03-01T00:00:01", "c"},
                                             {"2025-12-31", "b"}}),
            (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_TRUE(sessions::startup_project_order({}).empty());
  // An epoch holds the byte offset at which a grid size began, then columns and rows: {3000, 120,
  // 40} becomes "120x40@3000". The restore line in the host's log is checked for the same form
  // further down.
  EXPECT_EQ(sessions::grid_epochs_text({{0, 80, 24}, {3000, 120, 40}}), "80x24@0 120x40@3000");
  EXPECT_EQ(sessions::grid_epochs_text({}), "");
}

// ---- crafted keeper sessions ----

// An app (this test) that spawns sessions in a keeper and leaves them there with a hand-over.
struct KeptSet {
  // Compared later with the parent of each kept process, to show that the same keeper still holds
  // them.
  pid_t keeper = 0;
  std::map<std::string, pid_t> pids;
};

// Spawns each (id, argv, meta) at 80x24; `before_leaving` runs with the app still attached.
std::optional<KeptSet> keep_sessions(
    const HostFolders& folders,
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>& sessions,
    const std::function<bool(keeper_test::Client&)>& before_leaving = {}) {
  // Any step that fails gives nullopt, so callers assert on the result and print the log.
  auto keeper = start_keeper_from_copy(folders);
  if (!keeper) return std::nullopt;
  KeptSet set;
  set.keeper = *keeper;
  keeper_test::Client app(folders.socket_path());
  // The keeper must have welcomed this connection as the app before sessions are spawned over it.
  if (!app.send(Control{app_hello("/bin/true")}) || !app.wait_control<Control::Welcome>()) {
    return std::nullopt;
  }
  std::uint64_t req = 1;
  for (const auto& [id, argv, meta] : sessions) {
    auto spawn = keeper_test::spawn_of(req++, id, argv, folders);
    // Set as plain text, whether it reads as a meta or not; one crafted session relies on this to
    // leave a broken one behind.
    spawn.meta = meta;
    auto spawned = app.spawn(spawn);
    if (!spawned || !spawned->pid) return std::nullopt;
    set.pids[id] = static_cast<pid_t>(*spawned->pid);
  }
  // Runs before the hand-over because it needs the app's connection, to read output, resize or
  // wait for an exit.
  if (before_leaving && !before_leaving(app)) return std::nullopt;
  // Leaving has to be announced. The killed-host test below shows what follows a connection lost
  // without a goodbye: the keeper starts the app again.
  if (!leave_handing_off(app, folders)) return std::nullopt;
  return set;
}

// The keeper's sessions as a "replace" side connection sees them.
std::map<std::string, wire::SessionInfo> peek_sessions(const HostFolders& folders) {
  keeper_test::Client side(folders.socket_path());
  std::map<std::string, wire::SessionInfo> out;
  auto hello = side.hello(keeper_test::own_pid(), wire::KeeperRole::Replace);
  // A failed hello gives an empty map, which the callers take as "not there yet" or fail on when
  // they compare sizes.
  if (!hello) return out;
  if (auto* welcome = std::get_if<Control::Welcome>(&hello->msg)) {
    for (const auto& info : welcome->sessions) out[info.id] = info;
  }
  return out;
}

// The ids of "restored id=" lines in the text, in order.
std::vector<std::string> restored_ids(const std::string& text) {
  // The id ends at the first white space, so the pattern fits both "restored id=x project=..." and
  // "restored id=x without its record (...".
  static const std::regex kRestored(R"(restored id=(\S+))");
  std::vector<std::string> ids;
  for (std::sregex_iterator it(text.begin(), text.end(), kRestored), end; it != end; ++it) {
    ids.push_back((*it)[1].str());
  }
  return ids;
}

// ---- in-process: the replay marks and the waiter ----

class ResumeInProcessTest : public ::testing::Test {
 protected:
  // The environment override is built from the folders, so they come first here and go last in
  // TearDown.
  void SetUp() override {
    folders_ = std::make_unique<HostFolders>();
    env_ = std::make_unique<EnvOverride>(*folders_);
  }
  void TearDown() override {
    // A test that failed early has made no core. Where there is one, it is shut down before the
    // processes in the folder are killed, and the folders go after everything that uses them.
    if (core_) {
      core_->shutting_down.store(true);
      state::host_shutdown(core_);
    }
    core_.reset();
    kill_processes_inside(folders_->base());
    env_.reset();
    folders_.reset();
  }

  std::unique_ptr<HostFolders> folders_;
  std::unique_ptr<EnvOverride> env_;
  std::shared_ptr<host::HostCore> core_;
};

// Three sessions cover three cases: "ended" is over with code 3 before any host sees it, "live"
// prints on both sides of the resume, and "query" asks for the cursor position once on each side.
// Output replayed from the keeper must be marked as such, and must cause no typing into the
// terminal.
TEST_F(ResumeInProcessTest, ReplayRunsWithBothMarksSetAndAnEndedSessionReportsItsCode) {
  // The script polls for this file, so nothing new is printed until the test creates it after the
  // resume.
  const std::string go = folders_->base() + "/go";
  const auto p = project_record("p1", "One", folders_->home());
  // Every session gets the look-here mark; the one at tab 0 is the selected one.
  auto meta = [&](std::string id, std::uint64_t tab) {
    return sessions::hosted_meta_encode(session_record(id, "p1", "2026-01-01T00:00:00Z"), p, true,
                                        TabPlace{tab, tab == 0});
  };
  const std::string live_script =
      fmt::format("printf before; while [ ! -e {} ]; do sleep 0.05; done; printf after; exec sleep 600",
                  go);
  // A raw-mode `cat -v` shows whatever the host types into it: a cursor position query in the
  // replay must get no answer, the same query printed after the resume one.
  const std::string go_query = folders_->base() + "/go-query";
  // Echo is off so that a typed answer is not shown a second time by the terminal, and raw mode
  // hands it on without waiting for a newline. cat -v prints ESC as "^[", so the answer ESC[7;9R
  // appears in the output as "^[[7;9R".
  const std::string query_script = fmt::format(
      "stty raw -echo; printf 'asking\033[6n'; while [ ! -e {} ]; do sleep 0.05; done; "
      "printf '\033[6n'; exec cat -v",
      go_query);
  auto kept = keep_sessions(
      *folders_,
      {{"ended", {"sh", "-c", "printf 'ended early'; exit 3"}, meta("ended", 1)},
       {"live", {"sh", "-c", live_script}, meta("live", 0)},
       {"query", {"sh", "-c", query_script}, meta("query", 2)}},
      [](keeper_test::Client& app) {
        // The output must have reached the keeper before the app leaves, or there would be nothing
        // sure to replay.
        if (!app.wait_output("ended", "ended early") || !app.wait_output("live", "before") ||
            !app.wait_output("query", "asking\x1b[6n")) {
          return false;
        }
        auto ended = [](const wire::KeeperFrame& f) {
          auto* m = keeper_test::control_as<Control::Exited>(f);
          return m != nullptr && m->id == "ended";
        };
        // The exit may already have been read while waiting for the output above. Those frames are
        // looked through first, as waiting for a second report would run into the timeout.
        if (std::any_of(app.frames.begin(), app.frames.end(), ended)) return true;
        return app.read_until(ended, 5s).has_value();
      });
  ASSERT_TRUE(kept) << read_file(folders_->log_path());

  auto store = state::store_load_state(folders_->state_file());
  ASSERT_TRUE(store) << store.error();
  auto link = std::make_shared<host::RecordingDesktopLink>();
  // With no window connected, the host itself has to answer terminal queries, and that is what the
  // "query" session tests.
  link->set_connected(false);
  core_ = host::host_core_new(std::move(*store), link);

  struct Call {
    std::string id;
    std::string chunk;
    bool replaying;
    bool quiet;
  };
  // The hooks live in core_, which TearDown resets after the test body has returned. They
  // therefore share ownership of the records and the mutex instead of referring to locals.
  auto calls = std::make_shared<std::vector<Call>>();
  auto calls_mutex = std::make_shared<std::mutex>();
  core_->road.tui_scan = [calls, calls_mutex](host::HostCore&, sessions::LiveSession& s,
                                              std::string_view chunk,
                                              std::chrono::steady_clock::time_point)
      -> std::optional<stream::TuiVerdict> {
    std::lock_guard lock(*calls_mutex);
    // The marks are copied at the time of the call, since the resume clears them on the session
    // afterwards.
    calls->push_back({s.session.id, std::string(chunk), s.replaying, s.notices.quiet});
    return std::nullopt;
  };
  // Stand-ins for the query answers: every cursor position query gets "ESC[7;9R" while no window
  // watches the session.
  core_->road.host_replies_scan = [](host::HostCore&, sessions::LiveSession&, std::string_view chunk,
                                     std::string_view, std::chrono::steady_clock::time_point) {
    // Reports one entry for each query in the chunk, by the name that host_reply_text below turns
    // into the answer.
    host::PumpHostQueries found;
    for (auto at = chunk.find("\x1b[6n"); at != std::string_view::npos;
         at = chunk.find("\x1b[6n", at + 1)) {
      found.queries.push_back("cursor-position");
    }
    return found;
  };
  core_->road.host_reply_text = [](const std::string& query, const std::string&, bool,
                                   std::uint32_t) -> std::optional<std::string> {
    if (query == "cursor-position") return std::string("\x1b[7;9R");
    return std::nullopt;
  };
  auto exits = std::make_shared<std::vector<std::pair<std::string, std::uint32_t>>>();
  // Shares the mutex of the calls, so that the polling loop sees both records under one lock.
  core_->road.handle_session_exit = [exits, calls_mutex](host::HostCore&, const std::string& id,
                                                         std::uint32_t code) {
    std::lock_guard lock(*calls_mutex);
    exits->emplace_back(id, code);
  };

  auto client = sessions::pty_client_connect();
  ASSERT_TRUE(client) << client.error().text();
  sessions::keeper_link_register(*core_, *client);
  {
    // The lock covers the assignment alone and is released before the resume starts.
    host::NamedGuard guard(core_->pty_client_lock);
    core_->pty_client = *client;
  }
  // Tab order, 0, 1, 2, and not the order in which the sessions were spawned. The ended one is
  // restored like the others.
  const auto restored = sessions::resume_kept_sessions(core_, *client);
  EXPECT_EQ(restored, (std::vector<std::string>{"live", "ended", "query"}));
  {
    std::lock_guard lock(*calls_mutex);
    ASSERT_FALSE(calls->empty());
    std::string replayed;
    for (const auto& c : *calls) {
      // Neither go file exists yet, so no script can have printed anything new and each chunk
      // recorded so far has to be replay.
      EXPECT_TRUE(c.replaying && c.quiet) << c.id << ": " << c.chunk;
      replayed += c.chunk;
    }
    EXPECT_NE(replayed.find("before"), std::string::npos) << replayed;
    EXPECT_NE(replayed.find("ended early"), std::string::npos) << replayed;
  }
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    auto& ds = core_->desktop_state;
    ASSERT_EQ(ds.sessions.count("live"), 1u);
    const auto& live = ds.sessions.at("live");
    // Both marks must be off again by the time the resume returns, or live output would be treated
    // as replay.
    EXPECT_FALSE(live.replaying);
    EXPECT_FALSE(live.notices.quiet);
    EXPECT_TRUE(live.notice_pending) << "the look-here mark comes back from the meta";
    EXPECT_EQ(live.session.status, "running");
    EXPECT_EQ(live.pid, kept->pids.at("live"));
    EXPECT_EQ(ds.session_order, (std::vector<std::string>{"live", "ended", "query"}));
    EXPECT_EQ(ds.selected_sessions.at("p1"), "live");
  }
  // The batch lists the same three sessions, but not in tab order: "ended" comes before "live"
  // here.
  EXPECT_EQ(state::resume_batch_take(*core_), (std::vector<std::string>{"ended", "live", "query"}));

  // Live output after the resume runs without the marks; the ended session's waiter reports 3.
  std::ofstream(go) << "";
  std::ofstream(go_query) << "";
  // Counts the answers that cat -v has shown. The chunks are joined first, because an answer may
  // be split between two. The caller must hold calls_mutex: taking it in here would lock it twice
  // on the same thread.
  auto answers_seen = [&] {
    std::string shown;
    for (const auto& c : *calls) {
      if (c.id == "query") shown += c.chunk;
    }
    std::size_t n = 0;
    for (auto at = shown.find("^[[7;9R"); at != std::string::npos; at = shown.find("^[[7;9R", at + 1)) ++n;
    return n;
  };
  const auto deadline = keeper_test::Clock::now() + 10s;
  bool saw_after = false;
  bool saw_exit = false;
  bool saw_answer = false;
  while (keeper_test::Clock::now() < deadline && !(saw_after && saw_exit && saw_answer)) {
    // Sleeps before taking the lock, so that the hooks get their turn at the mutex between two
    // looks.
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(*calls_mutex);
    for (const auto& c : *calls) {
      if (c.chunk.find("after") == std::string::npos) continue;
      saw_after = true;
      EXPECT_FALSE(c.replaying || c.quiet) << "live output is no replay";
    }
    saw_exit = !exits->empty();
    saw_answer = answers_seen() >= 1;
  }
  EXPECT_TRUE(saw_after);
  ASSERT_TRUE(saw_exit);
  // Give an answer to the replayed query time to show, had there been one.
  std::this_thread::sleep_for(300ms);
  // Held to the end of the test, for answers_seen and for exits. An answer typed during the replay
  // would have waited in the terminal's input and been shown by cat -v once it started, making the
  // count 2.
  std::lock_guard lock(*calls_mutex);
  EXPECT_EQ(answers_seen(), 1u) << "only the query printed after the resume is answered";
  // One entry proves two things: the exit code got through although the process ended before this
  // host existed, and the two sessions still running reported no exit.
  EXPECT_EQ(*exits, (std::vector<std::pair<std::string, std::uint32_t>>{{"ended", 3}}));
}

// ---- real hosts ----

class ResumeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_ = std::make_unique<HostFolders>();
    go_ = folders_->base() + "/go";
    saved_dir_ = folders_->home() + "/saved";
    // The folder has to exist, since the saved project points to it and two crafted sessions name
    // it as their project's folder.
    fs::create_directories(saved_dir_);
  }
  void TearDown() override {
    // A host that the keeper started again is not in hosts_ and can be found through the log
    // alone, so the log is read before the folders are removed.
    end_hosts_named_in(log(), *folders_, 2s);
    for (auto& host : hosts_) host.kill();
    hosts_.clear();
    kill_processes_inside(folders_->base());
    folders_.reset();
  }

  std::string log() const { return read_file(folders_->log_path()); }
  bool wait_log(std::string_view needle, std::chrono::milliseconds timeout = 60s) const {
    return keeper_test::wait_file_contains(folders_->log_path(), needle, timeout);
  }

  // pellora.json with one saved project, "saved-proj", at home/saved.
  void save_project() {
    // The override lasts for this call alone; the hosts are started with the folders passed to
    // them.
    EnvOverride env(*folders_);
    auto store = state::store_load_state(folders_->state_file());
    ASSERT_TRUE(store) << store.error();
    auto project = project_record("saved-proj", "Saved", saved_dir_);
    store->state.projects.push_back(project);
    // A project is entered in two places: its record among the projects and its id in the order.
    store->state.project_order.push_back(project.id);
    ASSERT_TRUE(state::store_save_state(*store));
  }

  // The four crafted sessions: "d-zero" (tab 0, its project saved under another id, by folder)
  // prints 3000 bytes, is resized to 120x40 and prints 2000 more; "c-two" (tab 2, the saved
  // project); "a-none" (no tab, an unknown project and folder); "b-bad" (a meta that does not read).
  std::optional<KeptSet> keep_crafted() {
    const auto saved = project_record("saved-proj", "Saved", saved_dir_);
    // The same folder as the saved project under an id that is not stored, so the match can come
    // from the path alone.
    const auto by_folder = project_record("old-id", "Old", saved_dir_);
    auto unknown = project_record("gone-proj", "Gone", folders_->home() + "/gone");
    // Not persistent and not stored: the meta is the one place from which a host can learn of this
    // project.
    unknown.persistent = false;
    const std::string printer = fmt::format(
        "head -c 3000 /dev/zero | tr '\\0' a; while [ ! -e {} ]; do sleep 0.05; done; "
        "head -c 2000 /dev/zero | tr '\\0' b; exec sleep 600",
        go_);
    const std::vector<std::string> shell = {"bash", "--norc", "-i"};
    // The session ids inside the metas, "old-a" and so on, differ on purpose from the keeper's
    // ids. A rewritten meta can be told by its session id matching the keeper's.
    return keep_sessions(
        *folders_,
        {{"a-none", shell,
          sessions::hosted_meta_encode(session_record("old-a", "gone-proj", "2026-01-01T00:00:03Z"),
                                       unknown, false, TabPlace{})},
         {"b-bad", shell, "{"},
         {"c-two", shell,
          sessions::hosted_meta_encode(session_record("old-c", "saved-proj", "2026-01-01T00:00:02Z"),
                                       saved, false, TabPlace{2, true})},
         {"d-zero", {"sh", "-c", printer},
          sessions::hosted_meta_encode(session_record("old-d", "old-id", "2026-01-01T00:00:01Z"),
                                       by_folder, false, TabPlace{0, false})}},
        [this](keeper_test::Client& app) {
          // All 3000 bytes must be out before the resize, or the new grid would not begin at
          // exactly 3000, as the restore line is later expected to say.
          if (!app.read_until([&](const wire::KeeperFrame&) { return app.output["d-zero"].size() >= 3000; },
                              10s)) {
            return false;
          }
          if (!app.send(Control{Control::Resize{"d-zero", 120, 40}})) return false;
          // The keeper has taken the resize once it reports it back.
          if (!app.wait_control<Control::Resized>([](const auto& m) { return m.id == "d-zero"; })) {
            return false;
          }
          // The remaining 2000 bytes are let go once the resize is confirmed, so they all belong
          // to the 120x40 grid.
          std::ofstream(go_) << "";
          return app.read_until(
                     [&](const wire::KeeperFrame&) { return app.output["d-zero"].size() >= 5000; },
                     10s)
              .has_value();
        });
  }

  // With sync debug on, a host starts the sync log afresh: only the first host of a test has it.
  Process& start_host(const std::vector<std::string>& args = {"--host", "--keep-environment"},
                      bool sync_debug = true) {
    hosts_.push_back(start_pellora(*folders_, args,
                                   sync_debug ? std::vector<std::string>{"PELLORA_SYNC_DEBUG=1"}
                                              : std::vector<std::string>{}));
    return hosts_.back();
  }

  // The keeper's metas once every one reads and names its keeper id; fewer at the deadline.
  std::map<std::string, HostedMeta> wait_metas_rewritten(keeper_test::Clock::time_point deadline) {
    std::map<std::string, HostedMeta> metas;
    for (;;) {
      // Begins afresh on each look, so the result is one state of the keeper and not a mix of
      // several.
      metas.clear();
      for (const auto& [id, info] : peek_sessions(*folders_)) {
        // Two things may show that a meta is not rewritten yet: it does not read, as with "b-bad",
        // or it still holds the crafted id, as "old-c" does under "c-two".
        if (auto meta = sessions::hosted_meta_parse(info.meta); meta && meta->session.id == id) {
          metas[id] = *meta;
        }
      }
      if (metas.size() == 4 || keeper_test::Clock::now() >= deadline) return metas;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Waits until `count` "restored id=" lines are logged; the last four ids.
  std::vector<std::string> wait_restored(std::size_t count) {
    // The count covers the whole log, across hosts: 4 for the first host, 8 once a second one has
    // restored the same sessions. On a timeout the ids found so far are returned, and the caller's
    // comparison fails with the log.
    wait_count(folders_->log_path(), "restored id=", count, 30s);
    auto ids = restored_ids(log());
    if (ids.size() < 4) return ids;
    return std::vector<std::string>(ids.end() - 4, ids.end());
  }

  // The sessions must be the very same processes, not new ones under old ids: same pid, still
  // running, and still children of the keeper that spawned them. The assertions end this helper,
  // not the test that calls it.
  void expect_same_pids(const KeptSet& kept) {
    const auto sessions = peek_sessions(*folders_);
    ASSERT_EQ(sessions.size(), kept.pids.size());
    for (const auto& [id, pid] : kept.pids) {
      ASSERT_EQ(sessions.count(id), 1u) << id;
      EXPECT_EQ(sessions.at(id).pid, static_cast<std::uint32_t>(pid)) << id;
      EXPECT_TRUE(keeper_test::process_running(pid)) << id;
      EXPECT_EQ(parent_of(pid), kept.keeper) << id;
    }
  }

  const std::vector<std::string> kOrder = {"d-zero", "c-two", "a-none", "b-bad"};
  // The tab order the first host wrote: project order (the saved project, then the transient one),
  // then tab order.
  const std::vector<std::string> kSyncedOrder = {"d-zero", "c-two", "b-bad", "a-none"};
  std::unique_ptr<HostFolders> folders_;
  // A deque, because start_host returns a reference to its last element and the hand-over test
  // still uses the first host after starting the second; push_back on a vector could move it.
  std::deque<Process> hosts_;
  std::string go_;
  std::string saved_dir_;
};

// Covers a first host's whole task: the replay with its grid sizes, the ways a session finds its
// project, and the metas written back to the keeper.
TEST_F(ResumeHostTest, RestoresInTabOrderWithItsReplayAndRewritesTheMetas) {
  save_project();
  auto kept = keep_crafted();
  ASSERT_TRUE(kept) << log();
  Process& host = start_host();
  EXPECT_EQ(wait_restored(4), kOrder) << log();
  // The 3 s for the rewritten metas count from here, after the last restored line was seen, so a
  // slow start of the host does not use them up.
  const auto restored_at = keeper_test::Clock::now();
  const std::string text = log();
  // 3000 bytes at 80x24 and 2000 at 120x40 make 5000, with the second grid beginning at offset
  // 3000.
  EXPECT_NE(text.find("restore session=d-zero bytes=5000 grids=80x24@0 120x40@3000"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("restored id=b-bad without its record ("), std::string::npos) << text;
  EXPECT_NE(text.find("restored id=d-zero project=saved-proj"), std::string::npos) << text;
  EXPECT_NE(text.find("restored id=a-none project=gone-proj"), std::string::npos) << text;
  expect_same_pids(*kept);

  // Within 3 s the keeper holds the metas this host wrote.
  auto metas = wait_metas_rewritten(restored_at + 3s);
  ASSERT_EQ(metas.size(), 4u) << log();
  EXPECT_EQ(metas["d-zero"].project.id, "saved-proj") << "came by its folder";
  EXPECT_EQ(metas["c-two"].project.id, "saved-proj");
  EXPECT_EQ(metas["b-bad"].project.id, "saved-proj") << "the default project";
  EXPECT_EQ(metas["b-bad"].session.title, "Terminal");
  const auto& gone = metas["a-none"].project;
  // This project is not in the store, so its name, folder and transient state can have come from
  // the session's meta alone.
  EXPECT_EQ(gone.id, "gone-proj");
  EXPECT_EQ(gone.name, "Gone");
  EXPECT_EQ(gone.path, folders_->home() + "/gone");
  EXPECT_FALSE(gone.persistent);
  // Project order, then tab order: the saved project's three, then the transient one's.
  EXPECT_EQ(metas["d-zero"].place.tab_index, 0u);
  // "c-two" was at tab 2 and is now at 1: the places are numbered again without gaps. "b-bad" had
  // none and now gets 2, ahead of "a-none", whose project comes later.
  EXPECT_EQ(metas["c-two"].place.tab_index, 1u);
  EXPECT_EQ(metas["b-bad"].place.tab_index, 2u);
  EXPECT_EQ(metas["a-none"].place.tab_index, 3u);
  EXPECT_TRUE(metas["c-two"].place.selected);
  EXPECT_FALSE(metas["d-zero"].place.selected);
  // The creation time comes from the crafted meta and is not replaced by the time of the restore,
  // so the order by age holds for the next host too.
  EXPECT_EQ(metas["d-zero"].session.created_at, "2026-01-01T00:00:01Z");

  ::kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.wait(30s), 0);
}

TEST_F(ResumeHostTest, KilledHostIsStartedAgainAndRestoresTheSameSessions) {
  save_project();
  auto kept = keep_crafted();
  ASSERT_TRUE(kept) << log();
  Process& first = start_host();
  ASSERT_EQ(wait_restored(4), kOrder) << log();
  // A killed host cannot write anything on its way out, so the rewritten metas must be with the
  // keeper before the kill. Otherwise the next host would restore from the crafted ones, in the
  // old order.
  ASSERT_EQ(wait_metas_rewritten(keeper_test::Clock::now() + 5s).size(), 4u) << log();
  ASSERT_TRUE(keeper_test::kill_and_wait(first.pid(), folders_->base(), 30s));
  ASSERT_TRUE(wait_log(fmt::format("app pid={} left (no goodbye)", first.pid()))) << log();
  ASSERT_TRUE(wait_log("relaunching the app: ")) << log();
  // Eight lines are four for each host, and the last four follow the places the first host wrote.
  // "b-bad" now comes before "a-none", which shows that the new metas were used.
  EXPECT_EQ(wait_restored(8), kSyncedOrder) << log();
  // Exactly eight, so no session has been restored twice by the host that was started again.
  EXPECT_EQ(restored_ids(log()).size(), 8u);
  expect_same_pids(*kept);
}

TEST_F(ResumeHostTest, SecondHostTakesOverAndRestoresEverySession) {
  save_project();
  auto kept = keep_crafted();
  ASSERT_TRUE(kept) << log();
  Process& first = start_host();
  ASSERT_EQ(wait_restored(4), kOrder) << log();
  // At once: the hand-over itself writes the metas the second host resumes from.
  Process& second = start_host({"--replace", "--host", "--keep-environment"}, false);
  // The first host must leave by itself with code 0; nothing in the test signals it.
  EXPECT_EQ(first.wait(30s), 0) << log();
  // The space after the pid belongs to the search, so that pid 123 does not match a line about
  // 1234.
  EXPECT_TRUE(wait_log(fmt::format("app connected pid={} ", second.pid()))) << log();
  EXPECT_EQ(wait_restored(8), kSyncedOrder) << log();
  const std::string text = log();
  EXPECT_NE(text.find("handing the sessions over for an update"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("app pid={} left (handoff)", first.pid())), std::string::npos)
      << text;
  // The keeper stays the same process through the hand-over; the change concerns the hosts alone.
  EXPECT_TRUE(keeper_test::process_running(kept->keeper));
  expect_same_pids(*kept);
  // The second host resumed from what the first one wrote before it left: every meta read.
  EXPECT_EQ(text.find("without its record", text.find(fmt::format("app connected pid={} ", second.pid()))),
            std::string::npos)
      << text;
  ::kill(second.pid(), SIGTERM);
  EXPECT_EQ(second.wait(30s), 0);
}

}  // namespace
}  // namespace pellora::host_main_test
