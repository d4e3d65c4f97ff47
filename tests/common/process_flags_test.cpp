#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/process_flags.h"

namespace {

using namespace pellora::state;

// The headless flag can be written once per process, so each check runs in a child of its own and
// the test process never writes it.
template <class F>
bool in_child(F check) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(check() ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(ProcessFlags, HeadlessIsWrittenOnceAndReadsFalseUntilThen) {
  for (bool first : {false, true}) {
    SCOPED_TRACE(first);
    EXPECT_TRUE(in_child([first] {
      bool unset = !headless_flag_is_set() && !headless_flag();
      bool stored = headless_flag_init(first) == first && headless_flag_is_set();
      // A later write is ignored and answers with the stored value.
      bool kept = headless_flag_init(!first) == first && headless_flag() == first;
      return unset && stored && kept;
    }));
  }
}

TEST(ProcessFlags, CrashReportsFollowTheLastWrite) {
  EXPECT_FALSE(crash_reports_flag());
  crash_reports_flag_set(true);
  EXPECT_TRUE(crash_reports_flag());
  crash_reports_flag_set(false);
  EXPECT_FALSE(crash_reports_flag());
}

TEST(CrashReportUser, ChangesOnlyOnANewValue) {
  EXPECT_FALSE(crash_reports_set_user(std::nullopt));
  EXPECT_TRUE(crash_reports_set_user("acct-1"));
  EXPECT_FALSE(crash_reports_set_user("acct-1"));
  EXPECT_TRUE(crash_reports_set_user("acct-2"));
  EXPECT_TRUE(crash_reports_set_user(std::nullopt));
  EXPECT_FALSE(crash_reports_set_user(std::nullopt));
}

}  // namespace
