// A session's screen comes back to a client that attaches later: the grids over the kept output,
// one replay whose prefix restores the terminal modes that the dropped output set, then live
// output.

#include <gtest/gtest.h>

#include "harness.h"
#include "keeper/ring.h"

namespace pellora::keeper_test {
namespace {

using wire::Control;

TEST(KeeperReplay, ReattachGetsGridsOneBoundedReplayWithModesThenLiveOutput) {
  UserFolders folders;
  Keeper keeper(folders);
  ASSERT_TRUE(keeper.listening()) << keeper.log();
  const std::string id = "shell-1";
  {
    auto client = connect_app(folders);
    ASSERT_TRUE(client);
    auto spawn = spawn_of(1, id, {"bash", "--norc", "--noprofile", "-i"}, folders, 80, 24);
    auto spawned = client->spawn(spawn);
    ASSERT_TRUE(spawned);
    ASSERT_TRUE(spawned->pid) << spawned->error.value_or("");
    // The alternate screen goes on, then 5,000,000 bytes push it out of the ring's reach.
    ASSERT_TRUE(client->send_input(
        id, "printf '\\e[?1049h'; head -c 5000000 /dev/zero|tr '\\0' x; echo m-$((6*7))\r"));
    ASSERT_TRUE(client->wait_output(id, "m-42", 20s));
    // Enough more output for one more trim while the prompt's escapes lie far past its window
    // start: the cut must stay near that start and not jump to them.
    ASSERT_TRUE(client->send_input(id, "head -c 300000 /dev/zero|tr '\\0' y; echo n-$((5*5))\r"));
    ASSERT_TRUE(client->wait_output(id, "n-25", 20s));
    ASSERT_TRUE(client->send(Control{Control::Resize{id, 120, 40}}));
    ASSERT_TRUE(client->wait_control<Control::Resized>(
        [&](const Control::Resized& r) { return r.id == id && r.cols == 120 && r.rows == 40; }));
    ASSERT_TRUE(client->send_input(id, "stty size\r"));
    ASSERT_TRUE(client->wait_output(id, "40 120"));
  }

  Control::Welcome welcome;
  auto client = connect_app(folders, &welcome);
  ASSERT_TRUE(client);
  ASSERT_EQ(welcome.sessions.size(), 1u);
  EXPECT_EQ(welcome.sessions[0].id, id);
  EXPECT_EQ(welcome.sessions[0].cols, 120);
  EXPECT_EQ(welcome.sessions[0].rows, 40);
  EXPECT_FALSE(welcome.sessions[0].exited);
  // Nothing of the session reaches a new client before it attaches.
  EXPECT_FALSE(client->read_until([](const wire::KeeperFrame&) { return true; }, 200ms));

  ASSERT_TRUE(client->send(Control{Control::Attach{id}}));
  auto grids = client->wait_control<Control::Grids>();
  ASSERT_TRUE(grids);
  const std::size_t grids_at = client->frames.size() - 1;
  ASSERT_TRUE(client->read_until(
      [&](const wire::KeeperFrame& f) { return std::holds_alternative<wire::KeeperData>(f); }));
  // The replay is the very next frame after grids.
  ASSERT_EQ(client->frames.size() - 1, grids_at + 1);
  const auto& replay_bytes = std::get<wire::KeeperData>(client->frames.back()).bytes;
  const std::string replay(replay_bytes.begin(), replay_bytes.end());
  ASSERT_EQ(std::get<wire::KeeperData>(client->frames.back()).id, id);

  ASSERT_GE(grids->grids.size(), 2u);
  EXPECT_EQ(grids->grids.front(), (wire::GridEpoch{0, 80, 24}));
  EXPECT_EQ(grids->grids.back().cols, 120);
  EXPECT_EQ(grids->grids.back().rows, 40);

  // The kept text is the tail of the x run onward; what stands before it is the mode prefix.
  const std::size_t first_x = replay.find('x');
  ASSERT_NE(first_x, std::string::npos);
  const std::string prefix = replay.substr(0, first_x);
  EXPECT_LT(prefix.size(), 4096u);
  EXPECT_NE(prefix.find("\x1b[?1049h"), std::string::npos) << "prefix: " << prefix;
  EXPECT_LE(replay.size(), keeper::kRingCap + prefix.size());
  // Trimming keeps at least seven eighths of the capacity less the ESC search window.
  EXPECT_GE(replay.size(), keeper::ring_keep(keeper::KeeperRing{}) - keeper::kRingEscSearch);

  // The 120x40 epoch begins after m-42 and before the answer of stty.
  const std::uint64_t resized_at = grids->grids.back().offset;
  ASSERT_LE(resized_at, replay.size());
  EXPECT_NE(replay.substr(0, resized_at).find("m-42"), std::string::npos);
  EXPECT_EQ(replay.substr(0, resized_at).find("40 120"), std::string::npos);
  EXPECT_NE(replay.substr(resized_at).find("40 120"), std::string::npos);

  // Then live output, and only once: the replay is not sent again.
  client->output[id].clear();
  ASSERT_TRUE(client->send_input(id, "echo li''ve\r"));
  EXPECT_TRUE(client->wait_output(id, "live\r\n"));
  EXPECT_EQ(client->output[id].find("m-42"), std::string::npos);
}

}  // namespace
}  // namespace pellora::keeper_test
