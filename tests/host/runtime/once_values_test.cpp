/*
 * Checks values that are computed on first use and then kept: a cell under racing readers,
 * process-wide patterns shared by threads, fixed answers on Linux, and a switch read from the
 * environment. The racing tests release eight threads together through a barrier and compare the
 * addresses they got, since equal addresses prove one shared object where equal contents would
 * not. The switch keeps its first answer for the life of the process, so each of its rows needs a
 * process of its own.
 */
#include "host/runtime/once_values.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellora::state {
namespace {

using namespace std::chrono_literals;

TEST(OnceValues, RacingReadersComputeOnce) {
  OnceCell<std::string> cell;
  std::atomic<int> computed{0};
  std::barrier start(8);
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each reader writes only its own element, so seen needs no lock. The stored address stays
      // valid after the thread ends because the value lives in the cell, which outlives the
      // readers.
      seen[i] = &cell.get([&] {
        computed.fetch_add(1);
        // Long enough for the other readers to arrive while the first computes.
        std::this_thread::sleep_for(50ms);
        return std::string("value ") + std::to_string(i);
      });
    });
  }
  // Joining first makes the writes to seen visible here before they are compared.
  for (auto& t : readers) t.join();
  EXPECT_EQ(computed.load(), 1);
  for (const std::string* v : seen) EXPECT_EQ(v, seen[0]);
}

TEST(OnceValues, ProcessValuesAreSharedAcrossThreads) {
  std::barrier start(8);
  std::vector<const re2::RE2*> titles(8), oscs(8);
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      start.arrive_and_wait();
      titles[i] = &terminal_title_pattern();
      oscs[i] = &osc_pattern();
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(titles[i], titles[0]);
    EXPECT_EQ(oscs[i], oscs[0]);
  }
}

TEST(OnceValues, LinuxAnswers) {
  EXPECT_FALSE(session_zero());
  EXPECT_TRUE(pty_resize_entry().has_value());
  EXPECT_TRUE(console_host_load());
  EXPECT_EQ(proxy_stub_hash(), std::nullopt);
  EXPECT_FALSE(connected_standby());
}

TEST(OnceValues, TerminalPatterns) {
  struct Row {
    std::string input;
    std::optional<std::string> title;
    std::optional<std::string> osc;
  };
  // Titles come from codes 0 and 2 only, without the number; the other pattern keeps the number
  // and takes 1 and 7 too. Both accept either ending, BEL or ESC with a backslash, and take the
  // first match in the input.
  const Row rows[] = {
      {"\x1b]0;my title\x07", "my title", "0;my title"},
      {"\x1b]2;other\x1b\\rest", "other", "2;other"},
      {"x\x1b]1;icon\x07", std::nullopt, "1;icon"},
      {"\x1b]7;file://h/p\x1b\\", std::nullopt, "7;file://h/p"},
      {"\x1b]0;first\x07\x1b]0;second\x07", "first", "0;first"},
      {"\x1b]0;unterminated", std::nullopt, std::nullopt},
      {"plain text", std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    std::string title, osc;
    // The text is written only on a match, so the returned bool, not an empty title, decides
    // whether there is one.
    bool has_title = re2::RE2::PartialMatch(r.input, terminal_title_pattern(), &title);
    bool has_osc = re2::RE2::PartialMatch(r.input, osc_pattern(), &osc);
    EXPECT_EQ(has_title ? std::optional<std::string>(title) : std::nullopt, r.title);
    EXPECT_EQ(has_osc ? std::optional<std::string>(osc) : std::nullopt, r.osc);
  }
}

// Each value is read in a fresh copy of this binary, where the switch has not been read yet.
TEST(OnceValues, SyncDebugSwitch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    std::optional<std::string> value;
    bool on;
  };
  // The words for off count in lower case only, so FALSE switches on. A lone 0xff byte, which is
  // not valid UTF-8, leaves the switch off.
  const Row rows[] = {
      {"1", true},     {"yes", true},  {"true", true}, {"On", true},   {"FALSE", true},
      {"0", false},    {"no", false},  {"off", false}, {"false", false}, {"", false},
      {std::nullopt, false},           {"\xff", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value ? "\"" + *r.value + "\"" : std::string("unset"));
    auto read_in_fresh_process = [&] {
      if (r.value) {
        ::setenv("PELLORA_SYNC_DEBUG", r.value->c_str(), 1);
      } else {
        ::unsetenv("PELLORA_SYNC_DEBUG");
      }
      bool first = sync_debug_env_switch();
      // Later changes of the variable do not change the value.
      ::setenv("PELLORA_SYNC_DEBUG", first ? "0" : "1", 1);
      // Exits with 1 for on, 0 for off and 2 if the second read differs. For "yes" the first read
      // is true, the variable becomes "0", the second read is still true, and the code is 1.
      std::_Exit(sync_debug_env_switch() == first ? (first ? 1 : 0) : 2);
    };
    EXPECT_EXIT(read_in_fresh_process(), testing::ExitedWithCode(r.on ? 1 : 0), "");
  }
}

}  // namespace
}  // namespace pellora::state
