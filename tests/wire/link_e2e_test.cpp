// Two processes over a real local link: a client and the frame echo server. Unusable frames must
// neither end the link nor disturb the good frames around them; a frame of an impossible length
// ends only that link.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "platform/first_instance.h"
#include "wire/keeper_frame.h"

namespace asio = boost::asio;
using namespace pellora;
using wire::Control;

namespace {

// Each test gets its own echo server process and its own runtime directory. The test process is
// the client and reads by running io_ itself, so nothing arrives unless read() is called.
class LinkE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/pellora-link-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The directory goes into the environment before the fork, so the server inherits the same
    // value.
    dir_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    // The process id keeps the names of test runs at the same time apart.
    name_ = "pellora-echo-" + std::to_string(::getpid());

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    server_ = ::fork();
    ASSERT_GE(server_, 0);
    // The child's standard output becomes the pipe, which lets the parent see when the server is
    // up. If exec fails the child leaves through _exit, so it never goes on running tests as a
    // second copy.
    if (server_ == 0) {
      ::dup2(out[1], 1);
      ::execl(FRAME_ECHO_SERVER, FRAME_ECHO_SERVER, name_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // Waits for six bytes from the server before a test connects. The parent's copy of the write
    // end is already closed, so a server that dies early gives end of stream here instead of a
    // read that never returns.
    char ready[6] = {};
    ASSERT_EQ(::read(out[0], ready, 6), 6) << "the echo server did not start";
    ::close(out[0]);
  }

  void TearDown() override {
    // server_ is still -1 when SetUp failed before or at the fork, and kill with -1 would signal
    // every process it may reach.
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  platform::LinkConnection connect() {
    auto c = platform::link_connect_blocking(io_, name_);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return std::move(*c);
  }

  void write(platform::LinkConnection& c, const wire::Bytes& bytes) {
    asio::write(c.socket, asio::buffer(bytes));
  }
  // Goes through the encoder, so it can send only well-formed frames; raw_frame makes the others.
  void write(platform::LinkConnection& c, const wire::KeeperFrame& frame) {
    auto bytes = wire::keeper_write_control_frame(frame);
    ASSERT_TRUE(bytes);
    write(c, *bytes);
  }

  Expected<wire::KeeperFrame, wire::FrameError> read(platform::LinkConnection& c) {
    // A context that has run out of work stays stopped, and without the restart the second read
    // would return at once with nothing done.
    io_.restart();
    auto f = asio::co_spawn(io_, wire::keeper_read_frame(c.socket), asio::use_future);
    io_.run_for(std::chrono::seconds(10));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "no frame in time";
    return f.get();
  }

  // Takes the Welcome off the link as well, so the next read gives the answer to the first frame
  // the test sends.
  void greet(platform::LinkConnection& c) {
    write(c, wire::KeeperFrame{Control{Control::Hello{wire::kKeeperProtocol, wire::KeeperRole::App,
                                                      static_cast<std::uint32_t>(::getpid()), "", {}}}});
    auto welcome = read(c);
    ASSERT_TRUE(welcome);
    auto* control = std::get_if<Control>(&*welcome);
    ASSERT_TRUE(control && std::holds_alternative<Control::Welcome>(control->msg));
  }

  asio::io_context io_;
  std::string dir_;
  std::string name_;
  pid_t server_ = -1;
};

// Sets the length and kind by hand and checks nothing, so a test can send kinds and payloads the
// encoder would not make. "anything" under kind 9 gets length 9.
wire::Bytes raw_frame(std::uint8_t kind, const std::string& payload) {
  wire::Bytes b(5 + payload.size());
  wire::put_u32_le(b.data(), static_cast<std::uint32_t>(payload.size() + 1));
  b[4] = kind;
  std::copy(payload.begin(), payload.end(), b.begin() + 5);
  return b;
}

TEST_F(LinkE2e, BadFramesLeaveTheLinkAndGoodFramesIntact) {
  auto c = connect();
  greet(c);

  wire::Bytes big(16 * 1024 * 1024);
  // i * 7 alone repeats every 256 bytes; the second term changes every 4096, so lost or swapped
  // pieces are likely to show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));

  const Control spawn{Control::Spawn{1, "s1", {"sh"}, std::nullopt, {{"A", "b"}}, 80, 24, "m"}};
  const Control attach{Control::Attach{"s1"}};
  const Control resize{Control::Resize{"s1", 120, 40}};
  write(c, wire::KeeperFrame{spawn});
  write(c, raw_frame(9, "anything"));                                      // unknown kind
  write(c, wire::KeeperFrame{wire::KeeperData{"s1", {'x', 'y', 'z'}}});
  write(c, raw_frame(1, R"({"t":"attach","id":)"));                        // bad JSON
  write(c, wire::KeeperFrame{attach});
  // The first two bytes announce an id of 65,535 bytes, and only two follow.
  write(c, raw_frame(2, std::string("\xff\xff" "ab", 4)));                 // id past the end
  write(c, wire::KeeperFrame{wire::KeeperData{"s1", big}});
  write(c, wire::KeeperFrame{resize});

  // The server answers a frame it cannot use with Exited{"badFrame", n}, where n counts the bad
  // ones so far on this link. As each answer stands in the place of its frame, the list checks the
  // order too.
  const std::vector<wire::KeeperFrame> expected = {
      wire::KeeperFrame{spawn},
      wire::KeeperFrame{Control{Control::Exited{"badFrame", 1}}},
      wire::KeeperFrame{wire::KeeperData{"s1", {'x', 'y', 'z'}}},
      wire::KeeperFrame{Control{Control::Exited{"badFrame", 2}}},
      wire::KeeperFrame{attach},
      wire::KeeperFrame{Control{Control::Exited{"badFrame", 3}}},
      wire::KeeperFrame{wire::KeeperData{"s1", big}},
      wire::KeeperFrame{resize},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    auto got = read(c);
    ASSERT_TRUE(got) << "frame " << i << ": " << got.error().text;
    EXPECT_TRUE(*got == expected[i]) << "frame " << i << " differs";
  }

  // A frame whose length is 0 is impossible: the server ends this link...
  write(c, wire::Bytes{0, 0, 0, 0});
  auto end = read(c);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, wire::FrameErrorKind::UnexpectedEof);

  // ...and goes on serving others.
  auto again = connect();
  // Every link starts with its own greeting, also on a server that has already served one.
  greet(again);
  write(again, wire::KeeperFrame{attach});
  auto echoed = read(again);
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(*echoed == wire::KeeperFrame{attach});
}

}  // namespace
