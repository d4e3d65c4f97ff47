// Real `pellora` hosts on fresh folders: who owns the host, the takeovers through the control
// socket, the shutdown on SIGTERM, the desktop app started by "--replace" alone, a state file that
// cannot be read, and the retirement of an idle keeper from an earlier build.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/consoles/keeper_client.h"
#include "host/consoles/keeper_limits.h"
#include "host/sessions/keeper_link_registry.h"
#include "host/core/host_core.h"
#include "host_fixture.h"
#include "keeper/host_files.h"
#include "platform/peer_identity.h"

namespace pellora::host_main_test {
namespace {

namespace fs = std::filesystem;
using keeper_test::read_file;
using keeper_test::wait_file_contains;

const std::vector<std::string> kHostArgs = {"--host", "--keep-environment"};

// Hosts and keepers are followed through one shared log, so most waits look for a line with a
// given pid in it, which an earlier process's line does not satisfy. Hosts placed in hosts_ are
// killed in TearDown, whatever point the test reached.
class HostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { folders_ = std::make_unique<HostFolders>(); }
  void TearDown() override {
    for (auto& host : hosts_) host.kill();
    hosts_.clear();
    // Keepers and shells are not necessarily children of the test, so they are found by the folder
    // they belong to. This needs base(), so the folders are released last.
    kill_processes_inside(folders_->base());
    folders_.reset();
  }

  // Starts a host and waits until it owns the host role and its keeper link is up.
  Process& start_owner(const std::vector<std::string>& args = kHostArgs) {
    hosts_.push_back(start_pellora(*folders_, args));
    Process& host = hosts_.back();
    // These are EXPECTs because ASSERT needs a function returning void. After a failed wait the
    // host is still returned, with the failure and the log recorded.
    EXPECT_TRUE(wait_log(fmt::format("pid {} owns the host after ", host.pid()))) << log();
    EXPECT_TRUE(wait_log(fmt::format("app connected pid={} ", host.pid()))) << log();
    return host;
  }

  std::string log() const { return read_file(folders_->log_path()); }
  bool wait_log(std::string_view needle, std::chrono::milliseconds timeout = 60s) const {
    return wait_file_contains(folders_->log_path(), needle, timeout);
  }
  std::size_t copies() const {
    std::error_code ec;
    std::size_t n = 0;
    // With the error_code overloads a missing folder does not throw but ends the loop at once and
    // counts as 0 copies.
    for (fs::directory_iterator it(folders_->copy_dir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  std::unique_ptr<HostFolders> folders_;
  // A deque because start_owner returns references to its elements: push_back leaves those valid,
  // while a vector could move its elements. Tests keep using `owner` after a second host is added.
  std::deque<Process> hosts_;
};

TEST_F(HostProcessTest, SecondHostLeavesTheOwnerBe) {
  Process& owner = start_owner();
  Process second = start_pellora(*folders_, kHostArgs);
  EXPECT_EQ(second.wait(15s), 0);
  const std::string text = log();
  EXPECT_EQ(count_of(text, "another instance owns the host; this start leaves it be"), 1u) << text;
  // The line must name the owner found and the decision taken: same session, ordinary start, so
  // the newcomer gives up. The doubled braces are fmt's escape for single ones.
  EXPECT_NE(text.find(fmt::format("held (Held(Some(Owner {{ pid: {}, same_session: true, legacy_ui: false "
                                  "}}))); Interactive start: GiveUp",
                                  owner.pid())),
            std::string::npos)
      << text;
  EXPECT_TRUE(keeper_test::process_running(owner.pid()));
  // The owner's own log file has its start line.
  const std::string headless = read_file(folders_->headless_log());
  EXPECT_NE(headless.find(fmt::format("headless host started pid={} session=", owner.pid())),
            std::string::npos)
      << headless;
  // The log line is expected to carry the effective uid in its sid field and a question mark for
  // integrity.
  EXPECT_NE(headless.find(fmt::format(" sid={} integrity=? ", ::geteuid())), std::string::npos);
}

TEST_F(HostProcessTest, SigtermEndsTheKeeperAndTheNextHostClaimsAtOnce) {
  Process& owner = start_owner();
  auto keeper = wait_pid_after(folders_->log_path(), "listening pid=");
  ASSERT_TRUE(keeper);
  ASSERT_GE(copies(), 1u);
  // The keeper is pinned while it still runs. The pidfd keeps referring to this very process, so
  // the check after the host's exit cannot be misled by a reused pid.
  auto pinned = platform::PidFd::open(*keeper);
  ASSERT_TRUE(pinned);

  ASSERT_EQ(::kill(owner.pid(), SIGTERM), 0);
  EXPECT_EQ(owner.wait(30s), 0);
  // The host waits for its keeper before it exits.
  EXPECT_FALSE(platform::process_is_alive(*pinned));
  // One second is enough here: the host and the keeper are both gone, so the line should already
  // be written.
  EXPECT_TRUE(wait_log("ending 0 session(s) and exiting: the app exited", 1s)) << log();
  EXPECT_EQ(copies(), 0u) << "every keeper copy is pruned";
  EXPECT_NE(read_file(folders_->headless_log()).find("SIGTERM received; ending the host"),
            std::string::npos);

  Process& next = start_owner();
  EXPECT_NE(next.pid(), owner.pid());
  // The log covers both hosts, so a count of zero says that neither start met a held socket.
  EXPECT_EQ(count_of(log(), " is held ("), 0u) << "nobody held the socket: claimed on the first pass";
  ::kill(next.pid(), SIGTERM);
  EXPECT_EQ(next.wait(30s), 0);
}

TEST_F(HostProcessTest, TakeoverFromAnotherSessionEndsTheSessionsAndTheHost) {
  // The shell is set up before the host starts, so the host takes over a keeper that already has
  // one session to end.
  auto kept = start_keeper_with_shell(*folders_);
  ASSERT_TRUE(kept) << log();
  Process& owner = start_owner();

  const auto own = platform::process_session_id(::getpid()).value_or(0);
  // The id only has to differ from this process's own: 7 normally, 8 when the own id is 7. A
  // missing own id reads as 0 and also gives 7.
  const std::uint32_t other = own == 7 ? 8 : 7;
  ControlLine first(folders_->control_socket());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(first.send(fmt::format(R"({{"v":1,"id":1,"op":"takeover","args":{{"sessionId":{}}}}})", other)));
  auto answer = first.read_line();
  ASSERT_TRUE(answer);
  auto reply = nlohmann::json::parse(*answer);
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["result"]["action"], "end");
  EXPECT_EQ(reply["result"]["pid"], owner.pid());

  // While the first caller still holds its connection, the leave is already claimed.
  ControlLine second(folders_->control_socket());
  // This request names no session at all. The expected answer is still "leaving", because the
  // first request has already settled what the host does.
  ASSERT_TRUE(second.send(R"({"v":1,"id":2,"op":"takeover","args":{"sessionId":null}})"));
  auto again = second.read_line();
  ASSERT_TRUE(again);
  EXPECT_EQ(nlohmann::json::parse(*again)["result"]["action"], "leaving") << *again;
  // The first connection stays open until the second answer is in, since that overlap is the case
  // being tested.
  first.close();

  EXPECT_EQ(owner.wait(30s), 0);
  EXPECT_TRUE(wait_log("a host in another session is taking over; ending the sessions", 1s));
  // The one session is the "kept" shell; in the SIGTERM test, where no shell was spawned, the same
  // line says 0.
  EXPECT_TRUE(wait_log("ending 1 session(s) and exiting: the app exited", 1s)) << log();
  EXPECT_FALSE(keeper_test::process_running(kept->shell));
  EXPECT_FALSE(keeper_test::process_running(kept->keeper));
}

// The counterpart of the takeover from another session: here the newcomer runs in the owner's
// session, so the owner hands over instead of ending, and the keeper and its shell outlive it.
TEST_F(HostProcessTest, ReplaceHandsTheSessionsOverThroughTheKeeper) {
  auto kept = start_keeper_with_shell(*folders_);
  ASSERT_TRUE(kept) << log();
  Process& owner = start_owner();

  // Started directly and not through start_owner, so that the old owner's exit is checked before
  // the newcomer's claim.
  hosts_.push_back(start_pellora(*folders_, {"--replace", "--host", "--keep-environment"}));
  Process& newcomer = hosts_.back();
  EXPECT_EQ(owner.wait(30s), 0) << log();
  EXPECT_TRUE(wait_log(fmt::format("owner pid {} stepped aside through the control pipe", owner.pid())))
      << log();
  EXPECT_TRUE(wait_log(fmt::format("pid {} owns the host after ", newcomer.pid())));
  EXPECT_TRUE(wait_log(fmt::format("app connected pid={} ", newcomer.pid())));
  // Taken after the owner has exited and the newcomer is connected, so one snapshot can serve the
  // checks on how the owner left.
  const std::string text = log();
  EXPECT_NE(text.find(fmt::format("owner pid {} is leaving: handOff", owner.pid())), std::string::npos)
      << text;
  EXPECT_NE(text.find("a host in this session is taking over; handing the sessions to it"),
            std::string::npos);
  EXPECT_NE(text.find(fmt::format("app pid={} left (handoff)", owner.pid())), std::string::npos) << text;
  // The shell lives on under the same keeper.
  EXPECT_TRUE(keeper_test::process_running(kept->shell));
  // A living shell alone would not prove the point: had its keeper ended, the shell would have
  // been given another parent. An unchanged parent pid shows that the same keeper still holds it.
  EXPECT_EQ(parent_of(kept->shell), kept->keeper);

  ::kill(newcomer.pid(), SIGTERM);
  EXPECT_EQ(newcomer.wait(30s), 0);
}

TEST_F(HostProcessTest, ReplaceAloneStartsTheDesktopAppOnce) {
  const std::string script = folders_->base() + "/app.sh";
  // The script appends one line per start, so the file's content tells how often it ran: two
  // starts would leave "started" twice. The temporary stream closes at the end of this statement,
  // so the script is complete before it can be run.
  std::ofstream(script) << "#!/bin/sh\necho started >> " << folders_->base() << "/app-starts\n";
  ::chmod(script.c_str(), 0755);
  hosts_.push_back(start_pellora(*folders_, {"--replace", "--keep-environment"},
                                 {"PELLORA_APP_EXE=" + script, "DISPLAY=:0"}));
  Process& host = hosts_.back();
  ASSERT_TRUE(wait_log(fmt::format("pid {} owns the host after ", host.pid())));
  EXPECT_TRUE(wait_log("no terminal keeper is running")) << "the takeover found nothing to replace";
  // The app is started once the host's services are up, after it has put its keeper's copy of this
  // large program in place: on a loaded machine that alone takes tens of seconds.
  ASSERT_TRUE(wait_file_contains(folders_->base() + "/app-starts", "started\n", 90s)) << log();
  ::kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.wait(30s), 0);
  // Compared after the host has exited, so a late second start by it would show up as well.
  EXPECT_EQ(read_file(folders_->base() + "/app-starts"), "started\n");
  EXPECT_EQ(count_of(log(), "started the desktop client pid="), 1u);
}

// File modes do not stop root from reading, so the host has to run as an ordinary user. Only root
// can give the folders away and switch to that user, hence the skip for everyone else.
TEST_F(HostProcessTest, UnreadableStateFileStopsTheStartAndStaysAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the host as another user";
  constexpr uid_t kNobody = 65534;
  const std::string contents = "{\"not\": \"read\"}\n";
  std::ofstream(folders_->state_file()) << contents;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folders_->base(), ec)) {
    // lchown changes a symbolic link itself and not its target, so nothing outside the test's
    // folders changes owner.
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  // The iterator visits what lies below base() but not base() itself, so that folder is handed
  // over separately.
  ASSERT_EQ(::chown(folders_->base().c_str(), kNobody, kNobody), 0);
  // Mode 0 denies reading even to the file's owner, which the host is about to be.
  ASSERT_EQ(::chmod(folders_->state_file().c_str(), 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(folders_->state_file().c_str(), &before), 0);

  // setpriv replaces itself with the program it is given, so the exit status waited for below is
  // the host's own. Clearing the groups drops the supplementary groups inherited from root.
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", keeper_test::pellora_exe()};
  argv.insert(argv.end(), kHostArgs.begin(), kHostArgs.end());
  Process host(argv, folders_->env(), folders_->base() + "/nobody.out");
  EXPECT_EQ(host.wait(15s), 1);
  const std::string headless = read_file(folders_->headless_log());
  EXPECT_NE(headless.find(fmt::format("could not start: could not read {}", folders_->state_file())),
            std::string::npos)
      << headless << read_file(folders_->base() + "/nobody.out");

  ASSERT_EQ(::chmod(folders_->state_file().c_str(), 0), 0);  // root reads it anyway
  struct stat after {};
  ASSERT_EQ(::stat(folders_->state_file().c_str(), &after), 0);
  // Replacing the file by renaming a new one over it would change the inode. The content check
  // below covers a rewrite in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(read_file(folders_->state_file()), contents);
}

// A link folder that is not this user's own, or one below a parent that others can write to, ends
// every start with an error naming it: no host runs without the control socket and none starts a
// keeper or a session.
TEST_F(HostProcessTest, ARefusedLinkFolderEndsEveryStart) {
  struct Case {
    std::string name;
    bool needs_root;
  };
  const Case cases[] = {{"owned by uid 65534", true}, {"below a parent that all can write to", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      // GTEST_SKIP would leave the whole test; moving on skips this case alone, and the one that
      // needs no root still runs.
      std::cout << "skipped (needs root to give a folder away): " << c.name << "\n";
      continue;
    }
    // Fresh folders for each case give it an empty log, so the counts below start at zero.
    folders_ = std::make_unique<HostFolders>();
    std::vector<std::string> env = folders_->env();
    std::string folder = folders_->link_folder();
    std::string reason;
    if (c.needs_root) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
      reason = "it belongs to uid 65534";
    } else {
      const std::string shared = folders_->base() + "/shared";
      ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
      // chmod sets the mode exactly, while a mode passed to mkdir is reduced by the umask: with
      // 022, 0777 would become 0755. The sticky bit stays off, which the expected message
      // mentions.
      ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
      for (auto& entry : env) {
        // The entry is replaced in place, since appending would leave two values for the same
        // name. That is also why the host is started below from this list and not through
        // start_pellora.
        if (entry.starts_with("XDG_RUNTIME_DIR=")) entry = "XDG_RUNTIME_DIR=" + shared;
      }
      folder = shared + "/pellora";
      reason = fmt::format("its parent {} can be written by others and is not sticky (mode 0777)", shared);
    }
    const std::string expected =
        fmt::format("could not start: the local link folder {} is not private ({})", folder, reason);

    // The second start shows that the first refusal left nothing behind that lets a later host
    // through. Both write to the same log, so the message must be there once after the first start
    // and twice after the second.
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      std::vector<std::string> argv{keeper_test::pellora_exe()};
      argv.insert(argv.end(), kHostArgs.begin(), kHostArgs.end());
      Process host(argv, env, fmt::format("{}/refused-{}.out", folders_->base(), start));
      EXPECT_EQ(host.wait(30s), 1) << read_file(folders_->headless_log());
      EXPECT_TRUE(wait_count(folders_->headless_log(), expected, static_cast<std::size_t>(start)))
          << read_file(folders_->headless_log());
    }
    const std::string headless = read_file(folders_->headless_log());
    EXPECT_EQ(headless.find("owns the host"), std::string::npos) << headless;
    EXPECT_EQ(headless.find("RUNNING WITHOUT THE CONTROL PIPE"), std::string::npos) << headless;
    EXPECT_FALSE(fs::exists(folders_->copy_dir())) << "no keeper was started";
    EXPECT_FALSE(fs::exists(folders_->state_file())) << "no state was written";
    // TearDown sees only the folders held last, so each case ends its own leftovers before the
    // next replaces them.
    kill_processes_inside(folders_->base());
  }
}

TEST_F(HostProcessTest, IdleKeeperFromAnEarlierBuildIsRetiredForACurrentOne) {
  // The keeper client runs inside this test process, so the process itself needs the environment
  // of the test's folders.
  EnvOverride env(*folders_);
  sessions::KeeperClientConfig config = sessions::keeper_client_config();
  // The client configuration outlives this test, so the earlier one is kept and put back at the
  // end.
  const sessions::KeeperClientConfig saved = config;
  config.keeper_source = keeper_test::pellora_exe();
  sessions::keeper_client_config_set(config);

  // The same program plus one byte: a copy of "an earlier build" under its own hash.
  std::string bytes = read_file(keeper_test::pellora_exe());
  ASSERT_FALSE(bytes.empty());
  // A byte after the end of the executable does not stop it from running, but it changes the
  // content hash, so the copy gets a folder of its own.
  bytes.push_back('\n');
  const fs::path old_copy = fs::path(folders_->copy_dir()) / keeper::content_hash12(bytes) / "pellora";
  fs::create_directories(old_copy.parent_path());
  std::ofstream(old_copy, std::ios::binary) << bytes;
  // A file written through a stream has no execute permission, and the copy is started directly
  // below.
  fs::permissions(old_copy, fs::perms::owner_all);
  Process old_keeper({old_copy.string(), "--terminal-keeper"}, folders_->env(),
                     folders_->base() + "/old-keeper.out");
  ASSERT_TRUE(wait_log(fmt::format("listening pid={} ", old_keeper.pid())));

  auto core = host::host_core_new();
  // The first call is expected to link to the old keeper that is already listening; the path check
  // confirms this. Since it holds no session, the second call can retire it.
  auto first = sessions::keeper_link_get(*core);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->link().host_exe, old_copy.string());

  auto current = sessions::keeper_link_get(*core);
  ASSERT_TRUE(current);
  EXPECT_NE(current->link().host_exe, old_copy.string());
  // The short wait shows that the old keeper had ended by the time the second link was returned,
  // or was just about to.
  EXPECT_EQ(old_keeper.wait(1s), 0) << "the old keeper was told to end and waited for";
  EXPECT_NE(log().find(fmt::format("retiring the idle host from an earlier build ({})", old_copy.string())),
            std::string::npos)
      << log();
  EXPECT_FALSE(fs::exists(old_copy.parent_path())) << "only the copy in use is kept";
  // The core and both links are released while the test's configuration and environment still
  // apply. `env` was declared first among the locals, so it is destroyed last.
  core.reset();
  first.reset();
  current.reset();
  sessions::keeper_client_config_set(saved);
}

}  // namespace
}  // namespace pellora::host_main_test
