// The end signal's flags are process-wide and never clear, so each case runs in a helper process
// of its own.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace pellora::platform {
namespace {

using test_support::Child;
using test_support::helper_path;

long elapsed_of(Child& child) {
  auto line = child.read_line(std::chrono::seconds(20));
  EXPECT_TRUE(line);
  if (!line || line->rfind("elapsed ", 0) != 0) return -1;
  auto status = child.wait();
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  return std::stol(line->substr(8));
}

TEST(EndSignal, WaitReturnsAtItsTimeoutWhenTheShutdownNeverFinishes) {
  Child child({helper_path(), "end-signal", "timeout", "300"});
  const long ms = elapsed_of(child);
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, 3000);
}

TEST(EndSignal, WaitReturnsAtOnceWhenTheShutdownHasFinished) {
  Child child({helper_path(), "end-signal", "finished", "10000"});
  const long ms = elapsed_of(child);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 1000);
}

// The host's main thread waits for the end; a requester raises it and waits for the shutdown,
// which takes 100 ms: the requester returns when the shutdown finishes, long before its time-out.
TEST(EndSignal, RequesterReturnsWhenTheHostFinishesItsShutdown) {
  Child child({helper_path(), "end-signal", "host", "10000"});
  const long ms = elapsed_of(child);
  EXPECT_GE(ms, 100);
  EXPECT_LT(ms, 5000);
}

}  // namespace
}  // namespace pellora::platform
