// Typing into a real keeper's session: input frames reach a raw `cat` on a real PTY and come back
// as its echo in order with no byte lost, whether the keys come one by one, in a burst, or as a
// paste larger than the console takes in at once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace pellora::keeper_test {
namespace {

using wire::Control;

// The keys of a burst: `count` printable bytes that differ from their neighbours.
std::string keys_of(std::size_t count, std::size_t salt = 0) {
  std::string keys;
  for (std::size_t i = 0; i < count; ++i) keys += static_cast<char>('!' + (i * 7 + salt) % 90);
  return keys;
}

TEST(KeeperTyping, EchoesComeBackInOrderWithNoByteLost) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // one input frame each
    bool wait_each;                   // send the next frame only once this one's echo is back
  };
  std::vector<std::string> burst;
  for (char c : keys_of(20)) burst.emplace_back(1, c);
  std::vector<std::string> paste;
  for (int i = 0; i < 16; ++i) paste.push_back(keys_of(8192, static_cast<std::size_t>(i)));
  const std::vector<Case> cases = {
      {"20 keys one at a time", burst, true},
      {"20 keys in a burst", burst, false},
      {"a 128 KiB paste in 8 KiB frames", paste, false},
  };

  UserFolders folders;
  Keeper keeper(folders);
  ASSERT_TRUE(keeper.listening()) << keeper.log();
  auto client = connect_app(folders);
  ASSERT_TRUE(client);
  std::uint64_t req = 0;
  for (const auto& c : cases) {
    const std::string id = "typing-" + std::to_string(++req);
    auto spawned = client->spawn(
        spawn_of(req, id, {"/bin/sh", "-c", "stty raw -echo; printf READY; exec cat"}, folders));
    ASSERT_TRUE(spawned && !spawned->error) << c.name;
    ASSERT_TRUE(client->wait_output(id, "READY")) << c.name;
    const std::size_t start = client->output[id].size();
    std::string sent;
    for (const auto& frame : c.frames) {
      ASSERT_TRUE(client->send_input(id, frame)) << c.name;
      sent += frame;
      if (c.wait_each) {
        ASSERT_TRUE(client->wait_output(id, sent)) << c.name;
      }
    }
    ASSERT_TRUE(client->wait_output(id, sent)) << c.name;
    EXPECT_EQ(client->output[id].substr(start), sent) << c.name;
    client->send(Control{Control::Close{id}});
  }
}

}  // namespace
}  // namespace pellora::keeper_test
