// node.key: created once, private, read back in every accepted form, never overwritten when damaged.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lumbrel/node_key_file.h"

namespace pellora::lumbrel {
namespace {

// Every test gets its own directory under /tmp, made by mkdtemp and removed with all its contents
// when Folder goes out of scope, so a key written by one case can't reach the next. The tests
// plant files there, call the loader, and then check both what it returns and what it leaves on
// disk. On failure the planted entry has to survive unchanged.
struct Folder {
  std::filesystem::path path;
  Folder() {
    char tmpl[] = "/tmp/lumbrel-key-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string read(const char* name) {
    std::stringstream s;
    s << std::ifstream(path / name).rdbuf();
    return s.str();
  }
  void write(const char* name, const std::string& text) { std::ofstream(path / name) << text; }
};

TEST(NodeKeyFile, CreatedPrivateAndStable) {
  Folder f;
  // Fixing the umask makes the mode checks mean something: under 022 a plain 0666 create would end
  // as 0644 and fail, while an inherited 077 would hide that. It is restored before the first
  // ASSERT, which can leave the test early.
  auto old = ::umask(022);
  auto made = create_state_folder(f.path / "a" / "b");
  auto key = load_or_create_key(f.path / "a" / "b");
  ::umask(old);
  ASSERT_TRUE(made);
  ASSERT_TRUE(key);
  struct stat st;
  ASSERT_EQ(::stat((f.path / "a" / "b" / "node.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The intermediate folder counts too: an ordinary mkdir under this umask would give 0755.
  ASSERT_EQ(::stat((f.path / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(f.path / "a" / "b" / "node.key.tmp"));
  auto again = load_or_create_key(f.path / "a" / "b");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key, key->public_key);
}

TEST(NodeKeyFile, AcceptedAndDamagedFormsTable) {
  std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  // The bad rows miss by one step each: 63 digits, 65 digits, and 64 characters with a final g.
  struct Case {
    std::string text;
    bool good;
  } cases[] = {
      {hex, true}, {upper, true}, {hex + "\n", true}, {"  " + hex + "  ", true},
      {hex.substr(1), false}, {hex + "0", false}, {hex.substr(0, 63) + "g", false},
  };
  for (const auto& c : cases) {
    Folder f;
    f.write("node.key", c.text);
    auto key = load_or_create_key(f.path);
    if (c.good) {
      ASSERT_TRUE(key) << c.text;
      // The comparison is with the lower-case text in every good row, so upper case and padding
      // must decode to the same seed.
      EXPECT_EQ(overlay::endpoint_id_text(key->seed), hex);
    } else {
      ASSERT_FALSE(key) << c.text;
      EXPECT_EQ(key.error(), "the node key file is damaged");
      EXPECT_EQ(f.read("node.key"), c.text);
    }
  }
}

TEST(NodeKeyFile, LeftoversAndUnreadableFiles) {
  Folder f;
  f.write("node.key.tmp", "junk");
  auto made = load_or_create_key(f.path);
  ASSERT_TRUE(made);
  // A stale temporary file neither blocks creation nor leaks into the key: 64 characters, not the
  // 4 of "junk".
  EXPECT_EQ(f.read("node.key").size(), 64u);
  Folder g;
  std::filesystem::create_directory(g.path / "node.key");
  auto dir = load_or_create_key(g.path);
  EXPECT_FALSE(dir);
  EXPECT_TRUE(std::filesystem::is_directory(g.path / "node.key"));
}

}  // namespace
}  // namespace pellora::lumbrel
