// The outgoing queue over texts, as a device link uses it: the ways the queue ends and what the
// writer sees of each, and a lower layer's report that bytes went keeping a slow peer's link.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/runtime/outgoing_queue.h"

namespace pellora::host {
namespace {

using Sender = OutgoingSender<std::string>;
using Receiver = OutgoingReceiver<std::string>;
using std::chrono::milliseconds;

// The texts of the next batch the writer takes.
std::vector<std::string> next_texts(Receiver& rx) {
  boost::asio::io_context io;
  auto batch = boost::asio::co_spawn(io, rx.next(), boost::asio::use_future);
  io.run();
  std::vector<std::string> out;
  for (auto& item : batch.get()) out.push_back(std::move(item.bytes));
  return out;
}

TEST(OutgoingQueue, EachEndLetsTheWriterSeeWhatIsLeftThenTheEnd) {
  struct Case {
    const char* what;
    std::function<void(Sender&, Sender&)> end;  // on the sender and a clone
    std::vector<std::string> left;              // what the writer still takes
    bool close_asked;
    std::size_t overflows;
  };
  const std::vector<Case> cases = {
      {"the last sender goes", [](Sender& tx, Sender& clone) { tx.reset(), clone.reset(); },
       {"a", "b"}, false, 0},
      {"a close asked for by one sender", [](Sender&, Sender& clone) { clone.close(); },
       {"a", "b"}, true, 0},
      {"a close asked for twice", [](Sender& tx, Sender& clone) { clone.close(), tx.close(); },
       {"a", "b"}, true, 0},
      {"what waits discarded", [](Sender&, Sender& clone) { clone.discard(); }, {}, false, 0},
      {"a peer that stopped reading",
       [](Sender& tx, Sender&) {
         EXPECT_FALSE(tx.send("c"));
         tx.close();  // closed already: no close to ask for
       },
       {"a", "b"}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto now = std::chrono::steady_clock::time_point{};
    std::size_t overflows = 0;
    auto [tx, rx] = outgoing_queue_new<std::string>(
        1, [&](std::size_t) { ++overflows; }, milliseconds(500), [&now] { return now; });
    Sender clone = tx;
    ASSERT_TRUE(tx.send("a"));
    ASSERT_TRUE(clone.send("b"));
    now += milliseconds(500);
    c.end(tx, clone);
    EXPECT_EQ(overflows, c.overflows);
    // Closed for every sender still held.
    EXPECT_FALSE(tx.send("late"));
    EXPECT_FALSE(clone.send("late"));
    EXPECT_EQ(next_texts(rx), c.left);
    EXPECT_TRUE(next_texts(rx).empty());
    EXPECT_EQ(rx.close_asked(), c.close_asked);
  }
}

TEST(OutgoingQueue, BytesReportedGoingKeepAPeerReadingPastTheCap) {
  auto now = std::chrono::steady_clock::time_point{};
  auto [tx, rx] = outgoing_queue_new<std::string>(
      10, {}, milliseconds(500), [&now] { return now; });
  const auto progressed = rx.progress_reporter();
  struct Step {
    milliseconds pass;  // the clock moves first
    bool progress;      // then a lower layer reports bytes gone
    std::size_t done;   // then the writer reports this much of the items written
    bool taken;         // whether a text of 5 bytes offered then is taken
  };
  const std::vector<Step> steps = {
      {milliseconds(0), false, 0, true},    // 5 waiting
      {milliseconds(0), false, 0, true},    // 10: at the cap
      {milliseconds(400), true, 0, true},   // a part of a long item went
      {milliseconds(499), false, 0, true},  // within the stall time of that report
      {milliseconds(100), true, 0, true},   // another part
      {milliseconds(300), false, 5, true},  // an item done, the count drops
      {milliseconds(500), false, 0, false}, // nothing for the stall time: refused
  };
  for (const auto& s : steps) {
    now += s.pass;
    if (s.progress) progressed();
    rx.written(s.done);
    EXPECT_EQ(tx.send(std::string(5, 'x')), s.taken) << s.pass.count() << " ms";
  }
  // The report outlives the queue harmlessly.
  { Receiver gone = std::move(rx); }
  tx.reset();
  progressed();
}

}  // namespace
}  // namespace pellora::host
