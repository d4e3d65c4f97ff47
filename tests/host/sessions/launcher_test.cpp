// Launcher sessions on real bash in the keeper: the command runs, its launch marker (with the
// session's token) ends the session with the command's code, a command that never ran as a child
// leaves the shell, and markers the command itself prints change nothing.
#include <thread>

#include <fmt/format.h>

#include <filesystem>

#include "host/desktop/desktop_ops.h"
#include "host/store/state_store.h"
#include "host/road/launcher_watch.h"
#include "host/view/sweeps.h"
#include "ops_fixture.h"

namespace pellora::session_ops_test {
namespace {

using json = nlohmann::json;

// The code goes in as plain decimal, so 3 gives "status 3" between the red and reset sequences.
// The test searches the window's text for these exact bytes, so a change to the host's wording,
// colour or line ends must be made here too.
std::string exit_note(std::uint32_t code) {
  return "\r\n\x1b[31mTerminal exited with status " + std::to_string(code) + "\x1b[0m\r\n";
}

// Adds to the base fixture what launchers need: a store that can write its state file, and the
// output hook that lets the launch watch see each chunk. The sweep is run by hand through
// sweep_until.
class LauncherTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    // A state file of its own, so that saved launchers are written.
    const auto folder = std::filesystem::path(folders_->base()) / "state";
    std::filesystem::create_directories(folder);
    state::StoreOptions options;
    options.key_file = folder / "state.key";
    auto loaded = state::store_load_state(folder / "state.json", options);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    {
      // Only the file's path, sealer and unopened entries are taken over; store.state stays as the
      // base fixture set it up.
      host::NamedGuard guard(core_->desktop_state_lock);
      auto& store = core_->desktop_state.store;
      store.path = loaded->path;
      store.sealer = loaded->sealer;
      store.unopened = loaded->unopened;
    }
    core_->road.launcher_watch_output = [](host::HostCore&, sessions::LiveSession& s, std::string chunk) {
      return stream::launcher_watch_output(s, std::move(chunk));
    };
  }

  // Returns the new launcher's id. A refusal is only a non-fatal failure here and gives an empty
  // string, so a caller that depends on the id has to check it.
  std::string save(const std::string& name, const std::string& command) {
    auto saved = sessions::dispatch_desktop_op(
        *core_, "client", "save_launcher",
        json{{"launcher", {{"name", name}, {"command", command}, {"shellId", "bash"}}}});
    EXPECT_TRUE(saved.has_value()) << saved.error();
    return saved ? saved->get<std::string>() : std::string();
  }

  // Runs the activity sweep (which adopts the command) until `done` holds.
  bool sweep_until(const std::function<bool(const host::DesktopState&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      host::activity_sweep(*core_);
      {
        // Taken after the sweep and dropped before the sleep, so that other threads can change the
        // model between rounds. `done` runs under this lock and must not take it again.
        host::NamedGuard guard(core_->desktop_state_lock);
        if (done(core_->desktop_state)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(LauncherTest, TheCommandsCodeEndsTheSession) {
  // Two forged markers, one without a token and one with a wrong token. Both claim code 0 while
  // the command really ends with 3, so believing either would close the session instead of leaving
  // it exited with 3. The letters around them show later that nothing between was cut.
  const std::string fakes =
      R"(sleep 1; printf 'a\033]6973;launched;0\007b'; printf 'c\033]6973;launched;0;wrong\007d'; )";
  struct Case {
    std::string command;
    std::optional<std::uint32_t> code;  // none: the session stays a shell
    bool closes;
  };
  // The sleeps keep a child process alive across several 50 ms sweep rounds, so that the command
  // can be adopted. `cd` is a bash builtin and starts no child, which is why its failure has no
  // code to expect.
  const std::vector<Case> cases = {
      {"sleep 1; sh -c 'exit 3'", 3, false},
      {fakes + "sleep 1; sh -c 'exit 3'", 3, false},
      {"sleep 1; sh -c 'exit 0'", 0, true},
      {"cd /nonexistent", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string launcher = save(" Build ", c.command);
    // Stops the test if the save failed, since the id is used as the session's shell below.
    ASSERT_EQ(launcher.rfind("launcher-", 0), 0u);
    {
      host::NamedGuard guard(core_->desktop_state_lock);
      EXPECT_EQ(core_->desktop_state.store.state.launchers.back().name, "Build");
    }
    // The launcher's id is passed in the place of a shell id.
    auto created = sessions::create_session(*core_, "client", project_.id, launcher, 80, 24);
    ASSERT_TRUE(created.has_value()) << created.error();
    const std::string id = (*created)["id"];
    ASSERT_TRUE(sessions::attach_session(*core_, "client", id, 80, 24, true, std::nullopt, std::nullopt));
    if (!c.code) {
      // The marker arrives while the command never ran as a child: cut, and the shell goes on.
      type(id, "echo ok$((2+3))\r");
      // The typed line contains ok$((2+3)), so "ok5" can only come from the shell having evaluated
      // it, not from the echo of the typing.
      ASSERT_TRUE(wait_text(id, "ok5"));
      EXPECT_EQ(window_text(id).find("6973"), std::string::npos);
      sessions::sessions_close(*core_, id);
      continue;
    }
    if (c.closes) {
      // A command that ends with 0 takes its session out of the model, so there is no exit code or
      // note left to check.
      ASSERT_TRUE(sweep_until([&](const host::DesktopState& ds) { return ds.sessions.count(id) == 0; }));
      continue;
    }
    ASSERT_TRUE(sweep_until([&](const host::DesktopState& ds) {
      auto it = ds.sessions.find(id);
      return it != ds.sessions.end() && it->second.session.status == "exited";
    }));
    ASSERT_TRUE(wait_text(id, exit_note(*c.code)));
    if (c.command.find("printf") != std::string::npos) {
      // The command's own markers are output like any other.
      EXPECT_NE(window_text(id).find("a\033]6973;launched;0\007b"), std::string::npos);
      EXPECT_NE(window_text(id).find("c\033]6973;launched;0;wrong\007d"), std::string::npos);
    }
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_EQ(core_->desktop_state.sessions.at(id).session.exit_code, *c.code);
  }
}

TEST_F(LauncherTest, DraftsFollowTheRules) {
  // Each "é" is two bytes in UTF-8, so this name is 64 characters but 128 bytes: it passes only if
  // the limit counts characters. One more makes 65 and is refused.
  std::string name64;
  for (int i = 0; i < 64; ++i) name64 += "é";
  struct Case {
    json draft;
    std::string err;  // empty: saved
  };
  // Limits are tested on both sides, such as 2000 and 2001 characters. A draft with an id refers
  // to an existing launcher, so an unknown id is refused rather than saved as new.
  const std::vector<Case> cases = {
      {{{"name", name64}, {"command", "c"}, {"shellId", "bash"}}, ""},
      {{{"name", name64 + "é"}, {"command", "c"}, {"shellId", "bash"}}, "Keep the name to 64 characters."},
      {{{"name", "  "}, {"command", "c"}, {"shellId", "bash"}}, "Give the launcher a name."},
      {{{"name", "n"}, {"command", " "}, {"shellId", "bash"}}, "Enter the command the launcher runs."},
      {{{"name", "n"}, {"command", std::string(2000, 'c')}, {"shellId", "bash"}}, ""},
      {{{"name", "n"}, {"command", std::string(2001, 'c')}, {"shellId", "bash"}},
       "Keep the command to 2000 characters."},
      {{{"name", "n"}, {"command", "a\nb"}, {"shellId", "bash"}}, "Put the command on one line."},
      {{{"name", "n"}, {"command", "c"}, {"shellId", "zsh-nope"}}, "Pick a shell this computer has."},
      {{{"id", "x"}, {"name", "n"}, {"command", "c"}, {"shellId", "bash"}}, "That launcher no longer exists."},
      {{{"id", "launcher-gone"}, {"name", "n"}, {"command", "c"}, {"shellId", "bash"}},
       "That launcher no longer exists."},
  };
  // A launcher is no shell to run a launcher in.
  const std::string first = save("first", "c");
  // Copied because the extra case needs the id of `first`, known only once it has been saved.
  std::vector<Case> all = cases;
  all.push_back({{{"name", "n"}, {"command", "c"}, {"shellId", first}}, "Pick a shell this computer has."});
  for (const auto& c : all) {
    SCOPED_TRACE(c.draft.dump());
    auto out = sessions::dispatch_desktop_op(*core_, "client", "save_launcher", json{{"launcher", c.draft}});
    if (c.err.empty()) {
      EXPECT_TRUE(out.has_value()) << out.error();
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), c.err);
    }
  }
  // Deleting the default launcher puts the default shell back.
  ASSERT_TRUE(sessions::dispatch_desktop_op(*core_, "client", "set_default_shell", json{{"shellId", first}}));
  // The launcher has to be the default before it is deleted; otherwise the last check would pass
  // without testing the reset.
  ASSERT_TRUE(sessions::dispatch_desktop_op(*core_, "client", "delete_launcher", json{{"launcherId", first}}));
  host::NamedGuard guard(core_->desktop_state_lock);
  EXPECT_NE(core_->desktop_state.store.state.settings.default_shell_id, first);
}

}  // namespace
}  // namespace pellora::session_ops_test
