#include "platform/fd_passing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace pellora::platform {
namespace {

using test_support::count_open_fds;

struct SocketPair {
  UniqueFd a;
  UniqueFd b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

bool same_file(int x, int y) {
  struct stat sx{};
  struct stat sy{};
  return ::fstat(x, &sx) == 0 && ::fstat(y, &sy) == 0 && sx.st_dev == sy.st_dev &&
         sx.st_ino == sy.st_ino;
}

TEST(FdPassing, DescriptorsArriveOwnedAndCloseOnExecWithTheirBytes) {
  SocketPair pair;
  // The receiving end is non-blocking, as an Asio socket's is, and the message comes late.
  ASSERT_EQ(::fcntl(pair.b.get(), F_SETFL, O_NONBLOCK), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // no close-on-exec on our side
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::array<int, 2> fds{read_end.get(), write_end.get()};
    auto sent = send_with_fds(pair.a.get(), bytes_of("console"), fds);
    EXPECT_TRUE(sent) << sent.error();
  });
  std::array<std::byte, 64> buffer{};
  auto received = recv_with_fds(pair.b.get(), buffer, 4);
  sender.join();
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(received->bytes, 7U);
  EXPECT_EQ(std::memcmp(buffer.data(), "console", 7), 0);
  ASSERT_EQ(received->fds.size(), 2U);
  EXPECT_TRUE(same_file(received->fds[0].get(), read_end.get()));
  EXPECT_TRUE(same_file(received->fds[1].get(), write_end.get()));
  for (const auto& fd : received->fds) {
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  // The passed pipe works: write through the received end, read through ours.
  ASSERT_EQ(::write(received->fds[1].get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(read_end.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(FdPassing, BytesAloneAndTheEndOfTheStream) {
  SocketPair pair;
  ASSERT_TRUE(send_with_fds(pair.a.get(), bytes_of("plain"), {}));
  std::array<std::byte, 16> buffer{};
  auto received = recv_with_fds(pair.b.get(), buffer, 2);
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(received->bytes, 5U);
  EXPECT_TRUE(received->fds.empty());

  pair.a.reset();
  auto end = recv_with_fds(pair.b.get(), buffer, 2);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->bytes, 0U);
}

TEST(FdPassing, SendingDescriptorsNeedsAByte) {
  SocketPair pair;
  const std::array<int, 1> fds{pair.a.get()};
  EXPECT_FALSE(send_with_fds(pair.a.get(), {}, fds));
}

// Too many descriptors: one over the cap (counted) and far over it (cut by the kernel, which
// flags MSG_CTRUNC). Either way every descriptor that arrived is closed again.
TEST(FdPassing, OverTheCapEveryReceivedDescriptorIsClosed) {
  struct Case {
    std::size_t sent;
    std::size_t cap;
  };
  for (const Case c : {Case{3, 2}, Case{5, 2}, Case{1, 0}, Case{40, 4}}) {
    SCOPED_TRACE(::testing::Message() << c.sent << " sent, cap " << c.cap);
    SocketPair pair;
    std::vector<UniqueFd> originals;
    std::vector<int> raw;
    for (std::size_t i = 0; i < c.sent; ++i) {
      originals.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      raw.push_back(originals.back().get());
    }
    const int before = count_open_fds();
    ASSERT_TRUE(send_with_fds(pair.a.get(), bytes_of("m"), raw));
    // In flight, the descriptors are held by the socket, not by this process's table.
    EXPECT_EQ(count_open_fds(), before);

    std::array<std::byte, 8> buffer{};
    auto received = recv_with_fds(pair.b.get(), buffer, c.cap);
    ASSERT_FALSE(received);
    EXPECT_NE(received.error().find("carried more descriptors than the " +
                                    std::to_string(c.cap) + " allowed"),
              std::string::npos)
        << received.error();
    // Just over the cap still fits the receive buffer and is counted; far over it is cut short by
    // the kernel.
    const bool counted = c.sent == c.cap + 1;
    EXPECT_EQ(received.error().find("(" + std::to_string(c.sent) + " arrived)") !=
                  std::string::npos,
              counted)
        << received.error();
    EXPECT_EQ(count_open_fds(), before);

    // The link still carries what follows.
    ASSERT_TRUE(send_with_fds(pair.a.get(), bytes_of("n"), {}));
    auto next = recv_with_fds(pair.b.get(), buffer, c.cap);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->bytes, 1U);
    EXPECT_EQ(buffer[0], std::byte{'n'});
  }
}

}  // namespace
}  // namespace pellora::platform
