// The buffered frame reader over real local stream sockets: for every byte stream it gives the same
// frames and the same errors as the exact readers, whatever pieces the bytes arrive in; it reads
// ahead; large frames still cost one large allocation and hold only what arrived.

#include <gtest/gtest.h>

#include "test_support.h"  // first: it includes <utility> ahead of Boost.Asio

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "large_allocations.h"
#include "wire/buffered_frame_reader.h"
#include "wire/keeper_frame.h"
#include "wire/ui_frame.h"

namespace pellora::wire {
namespace {

using boost::asio::local::stream_protocol;
using test::bytes;
using test::run;

using UiResult = Expected<std::optional<UiFrame>, FrameError>;
using KeeperResult = Expected<KeeperFrame, FrameError>;
using Reader = BufferedFrameReader<stream_protocol::socket>;

// Unwraps an encoder's result. A failure is recorded as a test failure and gives empty bytes, so
// the caller goes on without touching the value of a failed Expected.
Bytes ok(Expected<Bytes> frame) {
  EXPECT_TRUE(frame);
  return frame ? std::move(*frame) : Bytes{};
}

// Joins encoded frames into one stream with nothing between them: only the length in each header
// tells where the next frame starts.
Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The first five bytes of a frame: the length in little-endian order, then the kind. The length
// counts the kind byte too, so header(n, 1) announces n - 1 bytes of payload, which the caller
// adds or leaves out.
Bytes header(std::uint32_t length, std::uint8_t kind) {
  Bytes out(4);
  put_u32_le(out.data(), length);
  out.push_back(kind);
  return out;
}

// A connected pair of local stream sockets; the stream is written from a thread in pieces of
// `piece` bytes (all at once when 0), then the writing end is closed.
class Pipe {
 public:
  Pipe() : writer_(io_), reader_(io_) { boost::asio::local::connect_pair(writer_, reader_); }
  // The join comes before the members are destroyed, because the thread still uses writer_. A
  // write to a full socket blocks until the reader takes more, so a test that sends a large stream
  // has to read it to its end before the pipe goes away.
  ~Pipe() {
    if (thread_.joinable()) thread_.join();
  }

  // Can be called once per pipe, since assigning to a thread that is still joinable ends the
  // process. The data moves into the thread, so the caller need not keep it alive.
  void send_and_close(Bytes data, std::size_t piece = 0) {
    thread_ = std::thread([this, data = std::move(data), piece] {
      std::size_t at = 0;
      while (at < data.size()) {
        // The last piece may be shorter: 10 bytes in pieces of 4 go out as 4, 4 and 2.
        const std::size_t n = piece == 0 ? data.size() - at : std::min(piece, data.size() - at);
        boost::asio::write(writer_, boost::asio::buffer(data.data() + at, n));
        at += n;
      }
      // The close is what the reader sees as the end of the stream. Without it the loops in both()
      // would wait forever after the last frame.
      writer_.close();
    });
  }

  // Declared ahead of the sockets, which are built on it and must be destroyed before it.
  boost::asio::io_context io_;
  stream_protocol::socket writer_;
  stream_protocol::socket reader_;
  std::thread thread_;
};

// Turns a result into text, so that the two readers' results can be compared as lists of strings
// and a mismatch can be read. The empty optional is the clean end of the stream, apart from an
// error. Of a long text only the size and the first 32 characters are kept.
std::string describe(const UiResult& r) {
  if (!r) return "error " + std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().text;
  if (!*r) return "end";
  if (auto* m = std::get_if<UiMessage>(&**r)) return "message " + test::text(m->json);
  const auto& d = std::get<DataFrame>(**r);
  return "data " + d.label + "/" + d.session_id + "@" + std::to_string(d.offset) + " " +
         std::to_string(d.text.size()) + "B " + d.text.substr(0, 32);
}

// A keeper result has no clean end: the end of the stream comes as an error as well. A data frame
// is described by its size and last byte, with -1 for an empty payload, where back() must not be
// called.
std::string describe(const KeeperResult& r) {
  if (!r) return "error " + std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().text;
  if (auto* d = std::get_if<KeeperData>(&*r)) {
    return "data " + d->id + " " + std::to_string(d->bytes.size()) + "B " +
           std::to_string(d->bytes.empty() ? -1 : d->bytes.back());
  }
  if (std::holds_alternative<BadFrame>(*r)) return "bad frame";
  // What is left is a control message. Encoding it again brings all that the writer puts on the
  // wire into the comparison.
  return "control " + test::text(ok(keeper_write_control_frame(*r)));
}

// Every result until the first that ends the stream, from the exact reader and from the buffered
// one (the bytes arriving in pieces of `piece`).
template <class Result, class Exact, class Buffered>
std::pair<std::vector<std::string>, std::vector<std::string>> both(const Bytes& stream,
                                                                  std::size_t piece, Exact exact,
                                                                  Buffered buffered) {
  // Tells when to stop reading. A UI stream stops at an error or at the empty optional, a keeper
  // stream at an error; the stopping result itself is still recorded, so both readers must also
  // end in the same way.
  auto ends = [](const Result& r) {
    if constexpr (std::is_same_v<Result, UiResult>) {
      return !r || !*r;
    } else {
      return !r;
    }
  };
  std::vector<std::string> want, got;
  {
    // The reference run gets the stream in one piece; `piece` applies only to the buffered run.
    // Each run has its own scope, so the first pipe's thread is joined before the second pipe is
    // made.
    Pipe pipe;
    pipe.send_and_close(stream);
    for (;;) {
      Result r = run(pipe.io_, exact(pipe.reader_));
      want.push_back(describe(r));
      if (ends(r)) break;
    }
  }
  {
    Pipe pipe;
    pipe.send_and_close(stream, piece);
    // One reader serves the whole stream. It may already hold bytes of later frames, and a new
    // reader for each frame would lose them.
    Reader reader(pipe.reader_);
    for (;;) {
      Result r = run(pipe.io_, buffered(reader));
      got.push_back(describe(r));
      if (ends(r)) break;
    }
  }
  return {want, got};
}

// Streams of many frames of sizes that put frame ends at every place of the buffer, with frames
// larger than it among them.
Bytes mixed_ui_stream(unsigned seed) {
  // A fixed seed gives the same sizes on every run, so a mismatch can be repeated.
  std::mt19937 random(seed);
  std::vector<Bytes> frames;
  std::size_t total = 0;
  for (int i = 0; total < 400'000; ++i) {
    // Frames 5, 102, 199 and so on get 70,000 to 139,999 characters, the others 0 to 699, so small
    // frames follow directly on large ones.
    const std::size_t size = i % 97 == 5 ? 70'000 + random() % 70'000 : random() % 700;
    std::string text(size, static_cast<char>('a' + i % 26));
    // Odd frames are data frames and even ones messages. The running total serves as the offset,
    // so it differs from one data frame to the next.
    frames.push_back(i % 2 ? ok(encode_data_frame("w", "s" + std::to_string(i), text, total))
                           : ok(encode_message_frame("\"" + text + "\"")));
    total += frames.back().size();
  }
  return concat(frames);
}

TEST(BufferedFrameReader, UiFramesAndErrorsMatchTheExactReader) {
  const Bytes message = ok(encode_message_frame(R"({"t":"x"})"));
  // A length of 0 is impossible because the kind byte counts. The two sizes around kBufferSize
  // follow from the five header bytes: a payload of kBufferSize - 5 fills the buffer exactly, and
  // one more byte no longer fits.
  std::vector<std::pair<std::string, Bytes>> streams = {
      {"back to back",
       concat({message, ok(encode_data_frame("main", "s1", "output", 77)),
               ok(encode_frame(3, bytes("ignored"))), ok(encode_data_frame("", "", "", 0))})},
      {"impossible length", concat({message, header(0, 1)})},
      {"length over 64 MiB", concat({message, header(kMaxFrameLength + 1, 1)})},
      {"malformed data frame", concat({message, ok(encode_frame(2, Bytes{3, 'a'}))})},
      {"a frame the size of the buffer", ok(encode_frame(1, Bytes(Reader::kBufferSize - 5, 'x')))},
      {"a frame one byte over it", ok(encode_frame(1, Bytes(Reader::kBufferSize - 4, 'y')))},
      {"mixed sizes", mixed_ui_stream(1)},
  };
  // Cuts the second message after each possible number of bytes. A cut at 0 ends the stream
  // cleanly between two frames; 1 to 3 end it inside the length, 4 before the kind, and larger
  // cuts inside the payload.
  for (std::size_t cut = 0; cut < message.size(); ++cut) {
    streams.push_back({"cut at " + std::to_string(cut),
                       concat({message, Bytes(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(cut))})});
  }
  for (const auto& [name, stream] : streams) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4093}}) {
      // Single bytes mean one write per byte, so this size is left out for long streams such as
      // the mixed one, which has at least 400,000 bytes.
      if (piece == 1 && stream.size() > 100'000) continue;
      SCOPED_TRACE(name + ", pieces of " + std::to_string(piece));
      auto [want, got] = both<UiResult>(
          stream, piece, [](stream_protocol::socket& s) { return host_read_frame(s); },
          [](Reader& r) { return host_read_frame(r); });
      EXPECT_EQ(got, want);
    }
  }
}

TEST(BufferedFrameReader, KeeperFramesAndErrorsMatchTheExactReader) {
  const Bytes data = ok(keeper_write_control_frame(KeeperData{"s1", bytes("abc")}));
  // The 200,000-byte frame is followed by a small one, which reads correctly only if the large
  // frame took exactly its own bytes from the stream.
  std::vector<std::pair<std::string, Bytes>> streams = {
      {"back to back",
       concat({data, ok(keeper_write_control_frame(Control{Control::Exited{"s1", 2}})),
               ok(encode_frame(3, bytes("{}"))), ok(keeper_write_control_frame(KeeperData{"", {}})),
               ok(keeper_write_control_frame(KeeperData{"big", Bytes(200'000, 7)})), data})},
      {"bad length", concat({data, header(0, 2)})},
      {"length over 64 MiB", concat({data, header(kMaxFrameLength + 1, 2)})},
  };
  for (std::size_t cut = 0; cut < data.size(); ++cut) {
    streams.push_back({"cut at " + std::to_string(cut),
                       concat({data, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut))})});
  }
  for (const auto& [name, stream] : streams) {
    // Pieces of 3 are shorter than the four-byte length, so a header can arrive split.
    for (std::size_t piece : {std::size_t{0}, std::size_t{3}, std::size_t{4093}}) {
      SCOPED_TRACE(name + ", pieces of " + std::to_string(piece));
      auto [want, got] = both<KeeperResult>(
          stream, piece, [](stream_protocol::socket& s) { return keeper_read_frame(s); },
          [](Reader& r) { return keeper_read_frame(r); });
      EXPECT_EQ(got, want);
    }
  }
}

TEST(BufferedFrameReader, AHelloLimitRefusesALargerFrameBeforeItsPayload) {
  Pipe pipe;
  pipe.send_and_close(header(kMaxHelloFrameLength + 1, 1));  // the payload never comes
  Reader reader(pipe.reader_);
  auto result = run(pipe.io_, host_read_frame(reader, kMaxHelloFrameLength));
  ASSERT_FALSE(result);
  // A reader that waited for the payload before checking the length would report an early end of
  // the stream here, not the limit.
  EXPECT_EQ(result.error(), over_limit_error(kMaxHelloFrameLength + 1, kMaxHelloFrameLength));
}

// Frames that came in one piece are read with one read: the rest waits in the reader's buffer.
TEST(BufferedFrameReader, ReadsTheFramesThatAreThereAhead) {
  const Bytes one = ok(encode_message_frame(R"({"t":"one"})"));
  const Bytes two = ok(encode_data_frame("w", "s", "echo", 3));
  Pipe pipe;
  // Written from the test's own thread before any read. The frames are small enough for the socket
  // to hold, so all three are there when the first read starts and the buffered() counts below are
  // exact.
  boost::asio::write(pipe.writer_, boost::asio::buffer(concat({one, two, one})));
  Reader reader(pipe.reader_);
  auto first = run(pipe.io_, host_read_frame(reader));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(reader.buffered(), two.size() + one.size());
  auto second = run(pipe.io_, host_read_frame(reader));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(std::get<DataFrame>(**second), (DataFrame{"w", "s", "echo", 3}));
  EXPECT_EQ(reader.buffered(), one.size());
  pipe.writer_.close();
}

TEST(BufferedFrameReader, TheLargestFrameCostsOneLargeAllocation) {
  // The length counts the kind byte, so the whole frame is 4 + kMaxFrameLength bytes and its JSON
  // is kMaxFrameLength - 1 bytes long.
  Bytes frame = header(kMaxFrameLength, 1);
  frame.resize(4 + kMaxFrameLength, 'x');
  Pipe pipe;
  // Reset after the frame is built, which itself takes a large allocation. The frame is then moved
  // to the thread, since a copy would be counted along with the reader's.
  test::large_allocations = 0;
  pipe.send_and_close(std::move(frame), 1 << 20);
  Reader reader(pipe.reader_);
  auto result = run(pipe.io_, host_read_frame(reader));
  EXPECT_EQ(test::large_allocations.load(), 1);
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(*result);
  const auto& message = std::get<UiMessage>(**result);
  EXPECT_EQ(message.json.size(), kMaxFrameLength - 1);
  EXPECT_EQ(message.json.back(), 'x');
}

// The header announces kMaxFrameLength but only 200,000 bytes of payload follow. The reader has to
// let its storage grow with the bytes that arrive: no single allocation may reach 1 MiB, and the
// early close must come out as UnexpectedEof.
TEST(BufferedFrameReader, ALargeFrameHoldsWhatArrivedNotWhatWasAnnounced) {
  Bytes partial = header(kMaxFrameLength, 1);
  partial.resize(partial.size() + 200'000, '0');
  Pipe pipe;
  test::largest_allocation = 0;
  pipe.send_and_close(std::move(partial));
  Reader reader(pipe.reader_);
  auto result = run(pipe.io_, host_read_frame(reader));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FrameErrorKind::UnexpectedEof);
  EXPECT_LT(test::largest_allocation.load(), std::size_t{1} << 20);
}

TEST(BufferedFrameReader, AClosedSocketIsAnIoError) {
  Pipe pipe;
  // Closed before the first read, so the read itself fails. That is reported as Io, distinct from
  // a peer that closes in the middle of a frame.
  pipe.reader_.close();
  Reader reader(pipe.reader_);
  auto result = run(pipe.io_, host_read_frame(reader));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FrameErrorKind::Io);
}

}  // namespace
}  // namespace pellora::wire
