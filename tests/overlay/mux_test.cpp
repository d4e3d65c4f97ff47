// The multiplexer between two peers joined in memory on one executor.

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "overlay/mux.h"

namespace pellora::overlay {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Two multiplexers wired back to back, with no socket between them. Each one's sink posts the
// record to io instead of calling the other side directly, so a record arrives in a later turn of
// the executor, and a test must suspend or finish before the other side sees it.
struct Pair {
  asio::io_context io;
  ManualClock clock;
  std::shared_ptr<Mux> a, b;
  bool b_deaf = false;  // drops what a sends (keep-alive test)
  Pair() {
    // The sinks are needed to create a and b, before both exist, so they reach the other side
    // through weak pointers that are filled in at the end of the constructor. holders_ owns these,
    // and the weak link keeps the two from holding each other alive.
    std::weak_ptr<Mux>* wa = new std::weak_ptr<Mux>();
    std::weak_ptr<Mux>* wb = new std::weak_ptr<Mux>();
    holders_.emplace_back(wa);
    holders_.emplace_back(wb);
    a = Mux::create(io.get_executor(), true, [this, wb](std::vector<std::uint8_t> r) {
      // The drop happens at sending time, so a record that was posted before b_deaf was set is
      // still delivered.
      if (b_deaf) return;
      asio::post(io, [wb, r = std::move(r)] { if (auto m = wb->lock()) m->on_record(r); });
    }, clock);
    b = Mux::create(io.get_executor(), false, [this, wa](std::vector<std::uint8_t> r) {
      asio::post(io, [wa, r = std::move(r)] { if (auto m = wa->lock()) m->on_record(r); });
    }, clock);
    *wa = a;
    *wb = b;
  }
  // Runs the coroutine to its end on the pair's executor.
  void run(std::function<awaitable<void>()> body) {
    // The detached spawn discards an exception, so done is what tells a body that ran to its end
    // from one that threw. Since io.run() blocks here, the body and its captures outlive the
    // coroutine.
    bool done = false;
    asio::co_spawn(io, [&]() -> awaitable<void> { co_await body(); done = true; }, asio::detached);
    io.run();
    // A run that has ended leaves the context stopped, and it needs a restart before it can run
    // again.
    io.restart();
    EXPECT_TRUE(done);
  }
  std::vector<std::unique_ptr<std::weak_ptr<Mux>>> holders_;
};

// Collects text until the FIN, which shows as a read of 0 bytes. On an error it still returns what
// came before it and stores the error if the caller asked; a clean end leaves *error untouched.
awaitable<std::string> read_all(RecvStream& r, std::optional<StreamError>* error = nullptr) {
  std::string out;
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) {
      if (error) *error = n.error();
      co_return out;
    }
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// A view, not a copy: the string must live until the write is done. A temporary in the same
// co_await expression does.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Mux, FinResetCodeAndCloseReasonArrive) {
  Pair p;
  p.run([&]() -> awaitable<void> {
    auto s1 = co_await p.a->open_bi();
    EXPECT_TRUE(s1);
    co_await s1->send.write(bytes_of("hello"));
    s1->send.finish();
    auto in1 = co_await p.b->accept_bi();
    EXPECT_TRUE(in1);
    EXPECT_EQ(co_await read_all(in1->recv), "hello");

    // The answer half still works after the peer's FIN.
    co_await in1->send.write(bytes_of("back"));
    in1->send.reset(7);
    std::optional<StreamError> err;
    // The "back" written before the reset is not delivered; the reader gets empty text and the
    // code 7.
    EXPECT_EQ(co_await read_all(s1->recv, &err), "");
    EXPECT_TRUE(err && err->kind == StreamError::reset && err->code == 7);

    p.b->close(42, "going away");
    co_await p.a->wait_closed();
    EXPECT_TRUE(p.a->closed());
    // EXPECT does not stop the test, and ASSERT cannot be used in a coroutine because it expands
    // to a plain return, so this guards the dereferences below.
    if (!p.a->closed()) co_return;
    EXPECT_EQ(p.a->closed()->code, 42u);
    EXPECT_EQ(p.a->closed()->reason, "going away");
    EXPECT_TRUE(p.a->closed()->by_peer);
    EXPECT_FALSE(co_await p.a->open_bi());
  });
}

TEST(Mux, TheStreamPastTheLimitWaitsForOneToEnd) {
  Pair p;
  p.run([&]() -> awaitable<void> {
    // Both ends of all 256 streams are kept here, because dropping a handle would end its half and
    // could free a place early.
    std::vector<StreamPair> mine, theirs;
    for (int i = 0; i < 256; ++i) {
      auto s = co_await p.a->open_bi();
      EXPECT_TRUE(s);
      mine.push_back(std::move(*s));
      theirs.push_back(std::move(*co_await p.b->accept_bi()));
    }
    bool opened = false;
    asio::co_spawn(p.io, [&]() -> awaitable<void> {
      auto s = co_await p.a->open_bi();
      opened = s.has_value();
    }, asio::detached);
    // Let everything queued run: the 257th is still waiting.
    for (int i = 0; i < 10; ++i) co_await asio::post(p.io, asio::use_awaitable);
    EXPECT_FALSE(opened);
    // One stream ends in both directions; the peer grants one more.
    mine[0].send.finish();
    theirs[0].send.finish();
    co_await read_all(theirs[0].recv);
    co_await read_all(mine[0].recv);
    { auto gone = std::move(theirs[0]); }
    for (int i = 0; i < 10 && !opened; ++i) co_await asio::post(p.io, asio::use_awaitable);
    EXPECT_TRUE(opened);
    p.a->close(0, "done");
  });
}

TEST(Mux, AStalledReaderBlocksNoOtherStream) {
  Pair p;
  p.run([&]() -> awaitable<void> {
    auto stalled = co_await p.a->open_bi();
    auto stalled_in = co_await p.b->accept_bi();
    // Fill the stalled stream's window; nobody reads it.
    std::vector<std::uint8_t> chunk(256 * 1024, 0x55);
    // This has to complete although nobody reads, or the test would never reach the second stream.
    co_await stalled->send.write(chunk);

    auto live = co_await p.a->open_bi();
    auto live_in = co_await p.b->accept_bi();
    std::string big(3 * 1024 * 1024, 'x');
    // The writer runs beside the reader: 3 MiB is twelve times what filled the stalled stream, so
    // it depends on the reads below making room.
    asio::co_spawn(p.io, [&]() -> awaitable<void> {
      co_await live->send.write(bytes_of(big));
      live->send.finish();
    }, asio::detached);
    EXPECT_EQ((co_await read_all(live_in->recv)).size(), big.size());
    p.a->close(0, "done");
  });
}

TEST(Mux, HundredStreamsOfTenMebibytesArriveIntact) {
  Pair p;
  constexpr int kStreams = 100;
  constexpr std::size_t kSize = 10 * 1024 * 1024;
  // Declared outside the body because the body ends once the streams are handed out, while the
  // transfers go on until io.run() returns. One thread runs them all, so plain ints suffice.
  int intact = 0, finished = 0;
  p.run([&]() -> awaitable<void> {
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await p.a->open_bi();
      EXPECT_TRUE(s);
      asio::co_spawn(p.io, [&, i, s = std::make_shared<StreamPair>(std::move(*s))]() -> awaitable<void> {
        std::vector<std::uint8_t> block(64 * 1024);
        for (std::size_t at = 0; at < kSize; at += block.size()) {
          // The byte at offset p of stream i is (p * 31 + i) mod 256: stream 3 starts 3, 34, 65.
          // Any two of the 100 streams differ at every offset, so data that lands on the wrong
          // stream shows.
          for (std::size_t k = 0; k < block.size(); ++k)
            block[k] = static_cast<std::uint8_t>((at + k) * 31 + i);
          if (!co_await s->send.write(block)) co_return;
        }
        s->send.finish();
      }, asio::detached);
    }
    for (int i = 0; i < kStreams; ++i) {
      auto in = co_await p.b->accept_bi();
      EXPECT_TRUE(in);
      asio::co_spawn(p.io, [&, i, in = std::make_shared<StreamPair>(std::move(*in))]() -> awaitable<void> {
        std::vector<std::uint8_t> buf(32 * 1024);
        std::size_t total = 0;
        bool ok = true;
        // Taken from the id so that the check does not rest on the order of accepting. Ids 2n and
        // 2n+1 both give n, so consecutive ids of one parity give consecutive indices.
        int tag = static_cast<int>(in->recv.id() / 2);  // the opener's index
        for (;;) {
          auto n = co_await in->recv.read_some(buf);
          if (!n || *n == 0) break;
          for (std::size_t k = 0; k < *n; ++k)
            ok = ok && buf[k] == static_cast<std::uint8_t>((total + k) * 31 + tag);
          total += *n;
        }
        (void)i;
        if (ok && total == kSize) ++intact;
        // Failed streams count as finished too, so the connection is closed even when some data
        // was wrong.
        if (++finished == kStreams) p.a->close(0, "done");
      }, asio::detached);
    }
  });
  EXPECT_EQ(intact, kStreams);
}

TEST(Mux, ADroppedUnreadHalfStopsTheWriter) {
  Pair p;
  p.run([&]() -> awaitable<void> {
    auto s = co_await p.a->open_bi();
    { auto in = co_await p.b->accept_bi(); }  // dropped without reading
    std::vector<std::uint8_t> big(1024 * 1024, 1);
    // 1 MiB is four times what fills a window in the stalled-reader test, so the writer is still
    // waiting for room when the stop reaches it.
    auto r = co_await s->send.write(big);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, StreamError::stopped);
    }
    p.a->close(0, "done");
  });
}

TEST(Mux, KeepAlivePingsAfterSilenceAndGivesUpLater) {
  Pair p;
  p.run([&]() -> awaitable<void> {
    // A quiet but answering peer: the ping is answered, nothing is lost.
    p.clock.advance(std::chrono::seconds(16));
    p.a->tick();
    // These turns carry the ping to b and the answer back. Without the answer, a would have heard
    // nothing for 16 + 30 = 46 s at its next tick, past the 45 s limit; with it, only 30 s.
    for (int i = 0; i < 5; ++i) co_await asio::post(p.io, asio::use_awaitable);
    p.clock.advance(std::chrono::seconds(30));
    p.a->tick();
    EXPECT_FALSE(p.a->closed());
    // A peer that hears nothing any more: lost after 45 s of silence.
    p.b_deaf = true;
    // Nothing suspends in this loop, so no posted record is delivered while the clock moves. 46
    // steps pass the limit even if b had heard something just before.
    for (int s = 0; s < 46; ++s) {
      p.clock.advance(std::chrono::seconds(1));
      p.a->tick();
      p.b->tick();
    }
    EXPECT_TRUE(p.b->closed() && p.b->closed()->lost);
    p.a->close(0, "done");
  });
}

TEST(Mux, ABrokenRuleEndsTheConnection) {
  Pair p;
  p.run([&]() -> awaitable<void> {
    // A stream id of the wrong parity from the initiator's peer.
    std::vector<std::uint8_t> rec;
    encode_frame(make_frame(FrameType::open, 2, 0), rec);
    p.b->on_record(rec);
    // The verdict falls inside on_record itself, with no turn of the executor in between; a learns
    // of it only through the record b posts, hence the wait below.
    EXPECT_TRUE(p.b->closed());
    co_await p.a->wait_closed();
    EXPECT_TRUE(p.a->closed()->by_peer);
  });
}

}  // namespace
}  // namespace pellora::overlay
