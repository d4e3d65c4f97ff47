// A session restored after a host restart that ends (its shell exits) or is closed before a pane
// replayed it counts as resumed, with the resume lines logged; and the ids that name sessions and
// their output streams are random version-4 UUIDs drawn afresh in every process.

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "host/model/pty_session.h"
#include "common/debug_log.h"
#include "host/lifecycle/host_lifecycle.h"
#include "ops_fixture.h"

namespace pellora::session_ops_test {
namespace {

TEST_F(OpsTest, AResumedSessionThatIsClosedOrExitsCountsAsResumed) {
  state::sync_debug_set(true);
  core_->shutting_down = true;  // consoles the host opens itself: no keeper needed
  const std::string closed = create(project_.id, 80, 24)["id"];
  const std::string exits = create(project_.id, 80, 24)["id"];
  state::resume_batch_replace(*core_, {closed, exits});

  // Closed: it leaves the batch with its line; one is still pending.
  ASSERT_TRUE(sessions::close_session(*core_, "client", closed));
  EXPECT_TRUE(wait_log("[resume]"));
  EXPECT_TRUE(wait_log("session " + closed + " resumed")) << log();
  EXPECT_EQ(state::resume_batch_take(*core_), std::vector<std::string>{exits});
  EXPECT_EQ(log_count("every restored session has resumed"), 0u);

  // Its shell exits: the last one, so the whole batch has resumed.
  type(exits, "exit 0\r");
  EXPECT_TRUE(wait_log("session " + exits + " resumed")) << log();
  EXPECT_TRUE(wait_log("every restored session has resumed")) << log();
  EXPECT_FALSE(state::resume_batch_take(*core_).has_value());
  EXPECT_EQ(log_count("every restored session has resumed"), 1u);
  state::sync_debug_set(false);
}

bool is_v4_uuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

// A session's id and its output stream's id, made the way the host makes them.
std::vector<std::string> make_ids() {
  state::Project project;
  project.id = "project-ids";
  project.path = "/";
  sessions::ShellProfile profile;
  profile.id = "bash";
  profile.name = "Bash";
  state::TerminalSession record = sessions::session_record_new(project, profile, "/", 0);
  const std::string id = record.id;
  auto live =
      sessions::pty_session_new(std::move(record), nullptr, {}, nullptr, 80, 24, std::nullopt);
  return {id, live.stream_id};
}

// The ids made in a child forked from this process, or none when the child failed.
std::vector<std::string> make_ids_in_child() {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    for (const auto& id : make_ids()) text += id + "\n";
    const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {};
  }
  std::vector<std::string> ids;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    ids.push_back(text.substr(start, end - start));
  }
  return ids;
}

// Ids go to every viewer and device: they must not repeat nor follow from one another. Children
// forked from one process inherit whatever generator state it keeps, so a generator of its own
// (seeded once, then stepped) gives them the same ids; the system's source does not.
TEST(SessionIds, AreVersionFourUuidsDrawnAfreshInEveryForkedProcess) {
  std::vector<std::string> all = make_ids();
  for (const auto& id : make_ids()) all.push_back(id);
  for (int child = 0; child < 2; ++child) {
    const auto ids = make_ids_in_child();
    ASSERT_EQ(ids.size(), 2u) << "child " << child;
    all.insert(all.end(), ids.begin(), ids.end());
  }
  for (const auto& id : make_ids()) all.push_back(id);
  for (const auto& id : all) EXPECT_TRUE(is_v4_uuid(id)) << id;
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size())
      << ::testing::PrintToString(all);
}

}  // namespace
}  // namespace pellora::session_ops_test
