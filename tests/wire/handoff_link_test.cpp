// A handoff conversation read without waiting, on a real socket pair: a message whose bytes come in
// pieces is given once whole, with the descriptors that rode on its first byte; a peer that closes
// between messages ends the conversation, and one that closes inside a message breaks it.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fd_passing.h"
#include "platform/unique_fd.h"
#include "wire/handoff_link.h"

namespace pellora::wire {
namespace {

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
  }
  platform::UniqueFd ours;
  platform::UniqueFd theirs;
};

TEST(HandoffReaderNow, AMessageInPiecesComesWholeWithItsDescriptorsThenTheEnd) {
  Pair pair;
  const HandoffMsg sent{HandoffMsg::Handoff{"vim", "/src"}};
  auto frame = encode_handoff_frame(sent);
  ASSERT_TRUE(frame);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  platform::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  HandoffReader reader(pair.ours.get());
  EXPECT_FALSE(reader.next_now()) << "nothing has come";
  // The first three bytes carry the descriptor; the rest follows later.
  const std::span<const std::uint8_t> bytes(*frame);
  const int carried[] = {read_end.get()};
  ASSERT_TRUE(platform::send_with_fds(pair.theirs.get(), std::as_bytes(bytes.first(3)), carried));
  EXPECT_FALSE(reader.next_now()) << "a part of the frame is no message";
  ASSERT_TRUE(platform::send_with_fds(pair.theirs.get(), std::as_bytes(bytes.subspan(3)), {}));
  auto got = reader.next_now();
  ASSERT_TRUE(got);
  auto* message = std::get_if<HandoffReader::Message>(&*got);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->msg, sent);
  ASSERT_EQ(message->fds.size(), 1u);
  // The descriptor is the pipe's read end: what goes into the write end comes out of it.
  ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(message->fds[0].get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');

  pair.theirs.reset();
  got = reader.next_now();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<HandoffReader::End>(*got));
}

TEST(HandoffReaderNow, AnEndInsideAMessageOrAFrameOutOfBoundsIsAnError) {
  {
    Pair pair;
    auto frame = encode_handoff_frame(HandoffMsg{HandoffMsg::Exited{3}});
    ASSERT_TRUE(frame);
    ASSERT_EQ(::write(pair.theirs.get(), frame->data(), 6), 6);
    pair.theirs.reset();
    HandoffReader reader(pair.ours.get());
    auto got = reader.next_now();
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<std::string>(*got));
    EXPECT_EQ(std::get<std::string>(*got), "the handoff connection ended inside a message");
  }
  {
    Pair pair;
    const std::uint8_t header[] = {0x01, 0x00, 0x01, 0x00, 0x01};  // 65,537 bytes announced
    ASSERT_EQ(::write(pair.theirs.get(), header, sizeof header), 5);
    HandoffReader reader(pair.ours.get());
    auto got = reader.next_now();
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<std::string>(*got));
    EXPECT_EQ(std::get<std::string>(*got), "a handoff frame of 65537 bytes is out of bounds");
  }
}

}  // namespace
}  // namespace pellora::wire
