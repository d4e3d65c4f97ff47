// The asynchronous frame readers over real local stream sockets.

#include <gtest/gtest.h>

#include "test_support.h"  // first: it includes <utility> ahead of Boost.Asio

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "large_allocations.h"
#include "wire/keeper_frame.h"
#include "wire/ui_frame.h"

namespace pellora::wire {
namespace {

using boost::asio::awaitable;
using boost::asio::local::stream_protocol;
using test::bytes;
using test::run;

using UiResult = Expected<std::optional<UiFrame>, FrameError>;
using KeeperResult = Expected<KeeperFrame, FrameError>;

// Two connected local stream sockets: the test writes into one and reads frames from the other.
class Pipe {
 public:
  // Both sockets belong to the same io_context, so a writing coroutine and a reading one can take
  // turns on one thread.
  Pipe() : writer_(io_), reader_(io_) { boost::asio::local::connect_pair(writer_, reader_); }

  // Writes the bytes and closes the writing end, so the reader meets the end of stream after them.
  void send_and_close(const Bytes& data) {
    // This write blocks until the socket has taken everything. Without another thread reading, the
    // data must fit in the socket's buffer, or the call never returns.
    boost::asio::write(writer_, boost::asio::buffer(data));
    writer_.close();
  }

  // Each call reads one frame and leaves the following ones in the socket for the next call.
  UiResult read_ui() { return run(io_, read_frame(reader_)); }
  UiResult read_host() { return run(io_, host_read_frame(reader_)); }
  KeeperResult read_keeper() { return run(io_, keeper_read_frame(reader_)); }
  UiResult run_ui_limited(std::uint32_t limit) { return run(io_, host_read_frame(reader_, limit)); }
  KeeperResult run_keeper_limited(std::uint32_t limit) {
    return run(io_, keeper_read_frame(reader_, limit));
  }

  // Writes big data from a coroutine while the reader runs, as a socket holds far less.
  template <class Result>
  Result write_while_reading(const Bytes& data, awaitable<Result> read) {
    // The writer only makes progress while run drives io_ for the reader. It holds the data by
    // reference, so the caller must keep the bytes alive until the read is done.
    boost::asio::co_spawn(
        io_,
        [this, &data]() -> awaitable<void> {
          co_await boost::asio::async_write(writer_, boost::asio::buffer(data),
                                            boost::asio::use_awaitable);
        },
        boost::asio::detached);
    return run(io_, std::move(read));
  }

  // Writes whatever length it is told, with no regard to what follows, so a test can announce far
  // more than it sends.
  static Bytes header(std::uint32_t length, std::optional<std::uint8_t> kind = std::nullopt) {
    Bytes out(4);
    put_u32_le(out.data(), length);
    if (kind) out.push_back(*kind);
    return out;
  }

  // Declared before the sockets because they are built on it, and it must outlive them.
  boost::asio::io_context io_;
  stream_protocol::socket writer_;
  stream_protocol::socket reader_;
};

// The fixture is itself a Pipe, for tests that need one connection. Tests that loop over cases
// make a fresh Pipe for each, as send_and_close uses up the writing end.
class Readers : public testing::Test, public Pipe {};

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A failed encoding is recorded and gives empty bytes, so it can be used inside an expression
// where ASSERT_TRUE cannot.
Bytes ok(Expected<Bytes> frame) {
  EXPECT_TRUE(frame);
  return frame ? std::move(*frame) : Bytes{};
}

TEST_F(Readers, UiLengthsOutsideTheLimitAreImpossible) {
  // A length of 0 leaves no room for the kind byte, and 67,108,865 is one more than 64 MiB.
  for (std::uint32_t length : {0u, 67'108'865u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    Pipe fresh;
    fresh.send_and_close(header(length, 1));
    auto result = fresh.read_ui();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), invalid_data_error("a frame of an impossible size"));
  }
}

TEST_F(Readers, KeeperLengthsOutsideTheLimitAreBad) {
  // The bounds are those of the UI pipe, but the keeper's error names the length.
  for (std::uint32_t length : {0u, 67'108'865u}) {
    SCOPED_TRACE(length);
    Pipe fresh;
    fresh.send_and_close(header(length, 1));
    auto result = fresh.read_keeper();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), invalid_data_error("bad frame length " + std::to_string(length)));
  }
}

TEST_F(Readers, UiFrameOfTheLargestLengthIsReadWithOneAllocation) {
  Bytes frame = header(kMaxFrameLength, 1);
  // The length does not count its own four bytes, so the whole frame is 4 more than the limit.
  frame.resize(4 + kMaxFrameLength, 'x');
  // Set to zero only now, as the frame built above is itself a large allocation.
  test::large_allocations = 0;
  auto result = write_while_reading(frame, read_frame(reader_));
  // Allocations of 32 MiB or more are counted. A second copy of the payload, or a buffer that grew
  // through 32 MiB on its way to 64, would make it two.
  EXPECT_EQ(test::large_allocations.load(), 1);
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(*result);
  const auto& message = std::get<UiMessage>(**result);
  EXPECT_EQ(message.json.size(), kMaxFrameLength - 1);
  EXPECT_EQ(message.json.back(), 'x');
}

TEST_F(Readers, KeeperFrameOfTheLargestLengthIsReadWithOneAllocation) {
  Bytes frame = header(kMaxFrameLength, 2);
  frame.push_back(1);  // id length 1
  frame.push_back(0);
  frame.push_back('s');
  frame.resize(4 + kMaxFrameLength, 0x7F);
  // Reset after the test's own frame is built, so that only the reader's allocations count.
  test::large_allocations = 0;
  auto result = write_while_reading(frame, keeper_read_frame(reader_));
  EXPECT_EQ(test::large_allocations.load(), 1);
  ASSERT_TRUE(result) << result.error().text;
  const auto& data = std::get<KeeperData>(*result);
  EXPECT_EQ(data.id, "s");
  // The limit less 1 byte of kind, 2 of id length and 1 of id. The data starts behind the id in
  // the payload, yet splitting the two may not cost a second large buffer.
  EXPECT_EQ(data.bytes.size(), kMaxFrameLength - 4);
}

// A peer that announces the largest frame and sends a little of it makes the reader hold about what
// came, not what was announced; a frame that does come whole arrives intact.
TEST_F(Readers, PayloadBuffersGrowWithTheBytesThatArrive) {
  for (bool keeper : {false, true}) {
    SCOPED_TRACE(keeper ? "keeper pipe" : "UI pipe");
    Pipe fresh;
    Bytes partial = header(kMaxFrameLength, 1);
    // Sends 200,000 bytes of the 64 MiB announced.
    partial.resize(partial.size() + 200'000, '0');
    // Must come after the partial frame is built and before the writer starts, or the counter
    // would not measure the reading alone.
    test::largest_allocation = 0;
    // More than a socket holds: written from a thread while the reader runs, then closed.
    std::thread writer([&] { fresh.send_and_close(partial); });
    if (keeper) {
      auto result = fresh.read_keeper();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, FrameErrorKind::UnexpectedEof);
    } else {
      auto result = fresh.read_ui();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, FrameErrorKind::UnexpectedEof);
    }
    // The thread uses fresh and partial by reference, so it has to end before they go out of
    // scope.
    writer.join();
    // Less than 1 MiB is enough for the 200,000 bytes that came, while a buffer of the announced
    // size would be 64 times that bound.
    EXPECT_LT(test::largest_allocation.load(), std::size_t{1} << 20);
  }

  // Sizes around the pieces the payload is read in, each byte where it belongs.
  for (std::size_t size : {std::size_t{1}, std::size_t{65'535}, std::size_t{65'536}, std::size_t{65'537},
                           std::size_t{1'000'003}, std::size_t{5u << 20}}) {
    SCOPED_TRACE(size);
    Pipe fresh;
    Bytes payload(size);
    // i * 7 alone repeats every 256 bytes, so pieces of 65,536 bytes put in the wrong order would
    // look the same. The i / 251 term shifts the pattern from piece to piece.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const Bytes frame = ok(encode_frame(1, payload));
    // The largest size is 5 MiB, too much to write before the reading starts, so the two run
    // together.
    auto result = fresh.write_while_reading(frame, read_frame(fresh.reader_));
    ASSERT_TRUE(result) << result.error().text;
    ASSERT_TRUE(*result);
    EXPECT_TRUE(std::get<UiMessage>(**result).json == payload);
  }
}

// A reader given a smaller limit (a connection's first frame) refuses a larger length before it
// reads the payload; lengths beyond 64 MiB keep their own error.
TEST_F(Readers, AHelloLimitRefusesLargerFramesBeforeTheirPayload) {
  // A case without an error must be accepted. The limit itself still passes, and one byte more is
  // refused.
  struct Case {
    std::uint32_t length;
    bool keeper;
    std::optional<FrameError> error;
  } cases[] = {
      {kMaxHelloFrameLength, false, std::nullopt},
      {kMaxHelloFrameLength, true, std::nullopt},
      {kMaxHelloFrameLength + 1, false,
       invalid_data_error("a frame of 65537 bytes is over the limit of 65536 bytes for this frame")},
      {kMaxHelloFrameLength + 1, true,
       invalid_data_error("a frame of 65537 bytes is over the limit of 65536 bytes for this frame")},
      {kMaxFrameLength, true,
       invalid_data_error("a frame of 67108864 bytes is over the limit of 65536 bytes for this frame")},
      {kMaxFrameLength + 1, false, invalid_data_error("a frame of an impossible size")},
      {kMaxFrameLength + 1, true, invalid_data_error("bad frame length 67108865")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << (c.keeper ? " keeper" : " ui"));
    Pipe fresh;
    // Only the header: a refused length never waits for its payload.
    Bytes sent = header(c.length, 1);
    // The announced length counts the kind byte that header has already added, so a frame at the
    // limit carries 65,535 spaces.
    if (!c.error) sent.resize(4 + c.length, ' ');
    fresh.send_and_close(sent);
    if (c.keeper) {
      auto result = fresh.run_keeper_limited(kMaxHelloFrameLength);
      if (c.error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), *c.error);
      } else {
        // Spaces are not JSON, so the frame itself parses as a BadFrame; a result of that sort
        // still shows that the length was let through.
        ASSERT_TRUE(result) << result.error().text;
      }
    } else {
      auto result = fresh.run_ui_limited(kMaxHelloFrameLength);
      if (c.error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), *c.error);
      } else {
        // The UI reader passes a kind 1 payload on unchecked, so the spaces count as a message.
        ASSERT_TRUE(result) << result.error().text;
        ASSERT_TRUE(*result);
      }
    }
  }
}

TEST_F(Readers, UiEndOfStreamWithinTheLengthIsNoFrameAndLaterAnError) {
  const Bytes frame = ok(encode_message_frame(R"({"t":"x"})"));
  // Cuts the frame after every possible number of bytes, from none to all but the last.
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    Pipe fresh;
    fresh.send_and_close(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)));
    auto result = fresh.read_host();
    // An end before the four length bytes are complete gives no frame, even after one to three of
    // them. From the fourth byte on a frame has been announced, so a missing kind or payload is an
    // error.
    if (cut < 4) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_FALSE(*result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, FrameErrorKind::UnexpectedEof);
    }
  }
}

// The keeper's reader has no value for a quiet end, so even a stream closed before its first byte,
// the cut of 0, gives UnexpectedEof.
TEST_F(Readers, KeeperEndOfStreamIsAlwaysAnError) {
  const Bytes frame = ok(keeper_write_control_frame(KeeperData{"s1", bytes("abc")}));
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    Pipe fresh;
    fresh.send_and_close(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)));
    auto result = fresh.read_keeper();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FrameErrorKind::UnexpectedEof);
  }
}

TEST_F(Readers, UiFramesBackToBackAreReadOneAfterAnother) {
  // All frames lie in the socket at once, so a reader that took one byte too many or too few would
  // spoil the frame after it.
  send_and_close(concat({
      ok(encode_message_frame(R"({"t":"one"})")),
      ok(encode_data_frame("main", "s1", "output", 77)),
      ok(encode_frame(3, bytes("ignored"))),
      ok(encode_host_message_frame(R"({"t":"two"})")),
      ok(encode_data_frame("", "", "", 0)),
  }));
  // The frame of kind 3 comes out as the unknownFrame message, in its place between its
  // neighbours.
  const std::vector<UiFrame> expected = {
      UiMessage{bytes(R"({"t":"one"})")},
      DataFrame{"main", "s1", "output", 77},
      UiMessage{bytes(R"({"t":"unknownFrame"})")},
      UiMessage{bytes(R"({"t":"two"})")},
      DataFrame{"", "", "", 0},
  };
  for (const auto& want : expected) {
    auto got = read_ui();
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, want);
  }
  // An end between frames is a success that holds no frame, which is how a caller tells it from a
  // failure.
  auto end = read_ui();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(Readers, KeeperFramesBackToBackAreReadOneAfterAnother) {
  const Control spawn{Control::Spawn{1, "s1", {"sh"}, std::nullopt, {{"A", "b"}}, 80, 24, ""}};
  // encode_frame puts the same length and kind in front for both pipes, so it serves here to make
  // the two frames the keeper's encoder would not write: an unknown kind and an unknown tag.
  send_and_close(concat({
      ok(keeper_write_control_frame(spawn)),
      ok(keeper_write_control_frame(KeeperData{"s1", Bytes{0x00, 0xFF}})),
      ok(encode_frame(3, bytes("{}"))),
      ok(encode_frame(1, bytes(R"({"t":"nope"})"))),
      ok(keeper_write_control_frame(KeeperData{"", {}})),
      ok(keeper_write_control_frame(Control{Control::Exited{"s1", 2}})),
  }));
  // Each of the two becomes a BadFrame, and the good frames behind them are still read.
  const std::vector<KeeperFrame> expected = {
      spawn,       KeeperData{"s1", Bytes{0x00, 0xFF}}, BadFrame{}, BadFrame{},
      KeeperData{}, Control{Control::Exited{"s1", 2}},
  };
  for (const auto& want : expected) {
    auto got = read_keeper();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(*got == want);
  }
  // After the last frame the keeper's reader reports an error where the UI's reader gives an empty
  // result.
  auto end = read_keeper();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, FrameErrorKind::UnexpectedEof);
}

TEST_F(Readers, MalformedUiDataFramesAreReadErrors) {
  // The label claims three bytes and one follows. The UI's reader returns this as an error, while
  // the keeper's reader gives a BadFrame for a data frame it cannot use.
  send_and_close(ok(encode_frame(2, Bytes{3, 'a'})));
  auto result = read_ui();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), invalid_data_error("a truncated data frame"));
}

TEST_F(Readers, OtherStreamFailuresAreIoErrors) {
  // Reading from a socket closed on this side fails with something other than end of stream, so it
  // must not be reported as UnexpectedEof.
  reader_.close();
  auto ui = read_ui();
  ASSERT_FALSE(ui);
  EXPECT_EQ(ui.error().kind, FrameErrorKind::Io);
  auto keeper = read_keeper();
  ASSERT_FALSE(keeper);
  EXPECT_EQ(keeper.error().kind, FrameErrorKind::Io);
}

}  // namespace
}  // namespace pellora::wire
