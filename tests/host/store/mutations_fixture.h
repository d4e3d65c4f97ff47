#pragma once
// A private folder per test with the state folder, the key file and the debug log's runtime folder,
// a fixed login shell, strict read-back of every save, and a loaded store.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../durable/test_support.h"
#include "host/store/state_store.h"

namespace pellora::state::mutations_test {

namespace fs = std::filesystem;

inline constexpr std::int64_t kNow = 1700000000123;
inline std::int64_t fixed_now() { return kNow; }
inline std::string fake_login_shell() { return "fish"; }

// The inode of a file: every durable save gives the file a new one, so an unchanged inode means the
// file was not written.
inline ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class MutationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "run");
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    set_login_shell_id_source(&fake_login_shell);
    store_set_save_check(true);
    options_.key_file = root_ / "local" / "state.key";
    options_.now_ms = &fixed_now;
  }
  void TearDown() override { set_login_shell_id_source(nullptr); }

  fs::path data() const { return root_ / "data"; }
  fs::path state_path() const { return data() / "pellora.json"; }

  // A fresh state folder and the store loaded from it (a new state, saved).
  StateStore fresh_store() {
    std::error_code ec;
    fs::remove_all(data(), ec);
    fs::create_directories(data());
    auto store = store_load_state(state_path(), options_);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? std::move(*store) : StateStore{};
  }

  durable_test::TempDir root_;
  StoreOptions options_;
};

}  // namespace pellora::state::mutations_test
