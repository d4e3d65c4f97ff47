/*
 * Checks the host's small helpers for times, names, paths, files, network addresses and keys,
 * mostly by running tables of inputs against exact results. Helpers that can refuse return either
 * a value or an error text, and where that text is meant for the user the tests compare it word
 * for word. Most cases need nothing but their arguments; the file test builds a temporary folder,
 * and the address test ends with this machine's real adapters. The tests share no state and can
 * run in any order.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/records/host_helpers.h"

namespace pellora::host {
namespace {

TEST(FormatRfc3339, FractionHasTheFewestExactDigits) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  };
  // The fraction is left out when zero and otherwise has three, six or nine digits: 120'000'000 ns
  // gives .120, 1'000 ns gives .000001 and 123 ns needs all nine. Nanoseconds count forward even
  // before 1970, so -1 s with 999'000'000 ns is one millisecond before the epoch. Years past 9999
  // get a plus sign, and years before 0 a minus.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1'700'000'000, 0, "2023-11-14T22:13:20+00:00"},
      {1'700'000'000, 500'000'000, "2023-11-14T22:13:20.500+00:00"},
      {1'700'000'000, 1'000, "2023-11-14T22:13:20.000001+00:00"},
      {1'700'000'000, 123, "2023-11-14T22:13:20.000000123+00:00"},
      {1'700'000'000, 120'000'000, "2023-11-14T22:13:20.120+00:00"},
      {951'782'400, 0, "2000-02-29T00:00:00+00:00"},
      {-1, 999'000'000, "1969-12-31T23:59:59.999+00:00"},
      {253'402'300'799, 0, "9999-12-31T23:59:59+00:00"},
      {253'402'300'800, 0, "+10000-01-01T00:00:00+00:00"},
      {-62'167'219'200, 0, "0000-01-01T00:00:00+00:00"},
      {-62'167'219'201, 0, "-0001-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.seconds, c.nanos), c.text) << c.seconds << " " << c.nanos;
  }
  // Milliseconds must be split by rounding down: -1 becomes second -1 plus 999 ms. Division that
  // truncates toward zero would give second 0 and a negative fraction.
  EXPECT_EQ(format_rfc3339_ms(1'700'000'000'500), "2023-11-14T22:13:20.500+00:00");
  EXPECT_EQ(format_rfc3339_ms(-1), "1969-12-31T23:59:59.999+00:00");
}

TEST(NameChecks, TrimLimitAndControlCharacters) {
  const std::string too_long_message = "Project name must be 100 characters or fewer.";
  std::string e100;
  for (int i = 0; i < 100; ++i) e100 += "\xC3\xA9";  // "é": two bytes, one character
  struct Case {
    std::string input;
    std::optional<std::string> accepted;  // none: refused with `error`
    std::string error;
  };
  // Trimming comes before the other checks, so the tab at the end of the first name is dropped
  // while the one inside "a\tb" gets the name refused. The limit counts characters: e100 is 200
  // bytes and passes, and one more letter makes 101. A control character is refused with the same
  // message as a name that is too long.
  const std::vector<Case> cases = {
      {"  My project \t", "My project", ""},
      {e100, e100, ""},
      {std::string(100, 'a'), std::string(100, 'a'), ""},
      {std::string(101, 'a'), std::nullopt, too_long_message},
      {e100 + "a", std::nullopt, too_long_message},
      {"a\tb", std::nullopt, too_long_message},
      {"a\x7F"
       "b",
       std::nullopt, too_long_message},
      {"a\xC2\x85"
       "b",
       std::nullopt, too_long_message},            // U+0085, a C1 control
      {"\xE3\x80\x80 name \xC2\xA0", "name", ""},  // U+3000 and U+00A0 are trimmed
      {"   ", std::nullopt, "Project name cannot be empty."},
      {"", std::nullopt, "Project name cannot be empty."},
  };
  for (const auto& c : cases) {
    const auto result = validate_project_name(c.input);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error();
      EXPECT_EQ(*result, *c.accepted);
    } else {
      ASSERT_FALSE(result.has_value()) << c.input;
      EXPECT_EQ(result.error(), c.error) << c.input;
    }
  }
  // Tab names are trimmed and limited in the same way but have their own messages.
  EXPECT_EQ(validate_tab_name(" ").error(), "Tab name cannot be empty.");
  EXPECT_EQ(validate_tab_name(std::string(101, 'x')).error(),
            "Tab name must be 100 characters or fewer.");
  EXPECT_EQ(*validate_tab_name(" zsh "), "zsh");
}

// Only a blank name falls back to the folder's last part, with a trailing slash ignored; the root
// has no such part and gives "Home". A name that is filled in but not allowed is still an error
// and is not replaced by the folder.
TEST(NameChecks, BlankNamesFallBackToTheFolder) {
  EXPECT_EQ(*project_name_or_folder("  ", "/home/u/work/"), "work");
  EXPECT_EQ(*project_name_or_folder(" Site ", "/home/u/work"), "Site");
  EXPECT_EQ(*project_name_or_folder("", "/"), "Home");
  EXPECT_EQ(project_name_or_folder("a\tb", "/home/u/work").error(),
            "Project name must be 100 characters or fewer.");
}

TEST(ProjectPathRebase, SavedThenDeeperThenLater) {
  using state::Project;
  const Project root{"p-root", "root", "/work", true, std::nullopt, false};
  // The trailing slash is deliberate input: twin names the same folder without one, and the two
  // must tie instead of this one counting as deeper.
  const Project deep{"p-deep", "deep", "/work/app/", true, std::nullopt, false};
  const Project temp_deeper{"temporary-1", "t", "/work/app/src", false, std::nullopt, false};
  const Project twin{"p-twin", "twin", "/work/app", true, std::nullopt, false};
  const Project other{"p-other", "other", "/elsewhere", true, std::nullopt, false};
  const std::filesystem::path path = "/work/app/src/main.cpp";
  // Feeds the candidates in one at a time, passing the best so far back in, as a caller looping
  // over projects would. The best stays null while no project contains the path.
  auto rank = [&](std::vector<const Project*> order) {
    const Project* best = nullptr;
    for (const Project* p : order) best = project_path_rebase(best, *p, path);
    return best ? best->id : std::string("none");
  };
  EXPECT_EQ(rank({&other}), "none");
  EXPECT_EQ(rank({&root, &other}), "p-root");
  EXPECT_EQ(rank({&root, &deep}), "p-deep");
  EXPECT_EQ(rank({&deep, &root}), "p-deep");
  EXPECT_EQ(rank({&temp_deeper, &root}), "p-root");  // saved beats a deeper transient
  EXPECT_EQ(rank({&temp_deeper}), "temporary-1");
  EXPECT_EQ(rank({&deep, &twin}), "p-twin");  // a full tie: the later wins
  // The same pair in the opposite order gives the other winner, so the tie depends on order alone
  // and not on the slash.
  EXPECT_EQ(rank({&twin, &deep}), "p-deep");
}

TEST(FileEntries, FoldersLinksAndFiles) {
  char pattern[] = "/tmp/pellora-host-core-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir(pattern);
  { std::ofstream(dir / "a.txt") << "hello"; }
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_directory_symlink(dir / "sub", dir / "link");
  // Sets access and modification time to one fixed moment. It has to follow the write, which would
  // otherwise move the modification time to now.
  const timespec times[2] = {{1'700'000'000, 500'000'000}, {1'700'000'000, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.txt").c_str(), times, 0), 0);

  const auto file = file_entry_for_path(dir / "a.txt");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->name, "a.txt");
  EXPECT_EQ(file->path, (dir / "a.txt").string());
  EXPECT_FALSE(file->is_dir);
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(file->modified_at, "2023-11-14T22:13:20.500+00:00");

  const auto folder = file_entry_for_path(dir / "sub");
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->is_dir);
  // A folder reports 0 whatever size the file system gives its directory record.
  EXPECT_EQ(folder->size, 0u);

  // The link points to a folder but is not reported as one, so the entry describes the link and
  // not its target.
  const auto link = file_entry_for_path(dir / "link");
  ASSERT_TRUE(link.has_value());
  EXPECT_FALSE(link->is_dir);

  EXPECT_FALSE(file_entry_for_path(dir / "missing").has_value());
  std::filesystem::remove_all(dir);
}

TEST(LanEndpoints, PrivateUpAdaptersAtMostSix) {
  // The two flags are whether the adapter is up and whether it is loopback.
  std::vector<AdapterAddress> adapters = {
      {"lo", "127.0.0.1", true, true},       {"eth0", "192.168.1.20", true, false},
      {"eth1", "172.32.0.1", true, false},  // just past 172.16.0.0/12
      {"eth2", "172.31.255.1", true, false}, {"eth3", "10.0.0.5", false, false},  // down
      {"eth4", "8.8.4.4", true, false},                                           // public
      {"eth5", "192.168.1.20", true, false},                                      // listed already
      {"eth6", "10.1.1.1", true, false},     {"eth7", "172.16.0.9", true, false},
      {"eth8", "10.2.2.2", true, false},     {"eth9", "10.3.3.3", true, false},
      {"eth10", "10.4.4.4", true, false},
  };
  // Twelve adapters go in. Loopback, eth1, eth3, eth4 and the repeated address on eth5 drop out,
  // which leaves seven in their original order; the limit of six then cuts eth10.
  EXPECT_EQ(lan_endpoints_from("", 47831, adapters),
            (std::vector<std::string>{"ws://192.168.1.20:47831", "ws://172.31.255.1:47831",
                                      "ws://10.1.1.1:47831", "ws://172.16.0.9:47831",
                                      "ws://10.2.2.2:47831", "ws://10.3.3.3:47831"}));
  // A private address from the caller comes first even when no adapter has it.
  const auto given = lan_endpoints_from("10.9.9.9", 80, adapters);
  // The caller's address takes one of the six places, so only five adapters follow it. The size
  // check is fatal because the next lines index the result.
  ASSERT_EQ(given.size(), 6u);
  EXPECT_EQ(given[0], "ws://10.9.9.9:80");
  EXPECT_EQ(given[1], "ws://192.168.1.20:80");
  // A public or loopback address from the caller is not listed; no adapters, nothing else.
  EXPECT_TRUE(lan_endpoints_from("127.0.0.1", 80, {}).empty());
  EXPECT_TRUE(lan_endpoints_from("172.32.0.1", 80, {}).empty());
  EXPECT_EQ(lan_endpoints_from("192.168.0.1", 80, {}),
            std::vector<std::string>{"ws://192.168.0.1:80"});

  // This machine's own adapters follow the same rules.
  const auto real = lan_endpoints("not an address", 1);
  // The real adapters differ between machines, so only the limit and two addresses that must not
  // be listed can be checked. The caller's text here is no address and must not cause a failure.
  EXPECT_LE(real.size(), kLanEndpointsMax);
  for (const auto& endpoint : real) {
    EXPECT_NE(endpoint, "ws://127.0.0.1:1");
    EXPECT_NE(endpoint, "ws://172.32.0.1:1");
  }
}

TEST(PushKey, HkdfMatchesKnownVectors) {
  // RFC 5869, test case 1.
  const std::string ikm(22, '\x0b');
  // Salt and info are built byte by byte because the salt starts with a zero byte, which would end
  // a plain string literal. The 42 bytes asked for exceed one 32-byte SHA-256 output, so the
  // expand step has to run a second time and cut its result.
  std::string salt;
  for (int i = 0; i <= 12; ++i) salt += static_cast<char>(i);
  std::string info;
  for (int i = 0xf0; i <= 0xf9; ++i) info += static_cast<char>(i);
  const auto okm = hkdf_sha256(ikm, salt, info, 42);
  ASSERT_TRUE(okm.has_value()) << okm.error();
  EXPECT_EQ(hex_lower(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  // The push key: a 32-byte secret and a 65-byte uncompressed public key as salt, the key label
  // as info (computed with an independent HKDF).
  EXPECT_EQ(kPushLabel.size(), 22u);
  // The labels' lengths are fixed here because the key label goes into the derivation: one changed
  // byte gives a different key.
  EXPECT_EQ(kPushKeyLabel.size(), 26u);
  EXPECT_EQ(kPushKeyLabel.substr(0, kPushLabel.size()), kPushLabel);
  std::string secret;
  for (int i = 0; i < 32; ++i) secret += static_cast<char>(i);
  // The leading 0x04 marks an uncompressed point, and the 64 bytes after it bring the length to
  // 65.
  std::string point = "\x04";
  for (int i = 1; i <= 64; ++i) point += static_cast<char>(i);
  const auto key = derive_push_key(secret, point);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(hex_lower(std::string(key->begin(), key->end())),
            "06c0668b8108471e746e32638652fd811fc59dfecbef30ea34330c2aa5be627b");
}

TEST(TextHelpers, Table) {
  // The length is given because the text starts with a zero byte.
  EXPECT_EQ(hex_lower(std::string("\x00\xff\x1a", 3)), "00ff1a");
  // The comparison is by character, so the two bytes of the first letter are decoded together.
  // Empty text matches nothing.
  EXPECT_TRUE(first_char_matches("\xC3\xA9t\xC3\xA9", U'\u00E9', U'x'));
  EXPECT_FALSE(first_char_matches("", U'a', U'b'));
  EXPECT_FALSE(first_char_matches("ca", U'a', U'b'));
  EXPECT_TRUE(first_char_matches_cli("z"));
  EXPECT_FALSE(first_char_matches_cli("1a"));
  EXPECT_FALSE(first_char_matches_cli("\xC3\xA9"));
  // Returns what stands before the suffix, or no value when the suffix is absent; "json" lacks the
  // dot.
  EXPECT_EQ(text_ends_with("pellora.json", ".json"), "pellora");
  EXPECT_FALSE(text_ends_with("json", ".json").has_value());
  // Both characters are stripped from the end in any mix, while the slash inside stays. Text made
  // only of them becomes empty.
  EXPECT_EQ(trim_end_matching("a/b//\\", U'/', U'\\'), "a/b");
  EXPECT_EQ(trim_end_matching("//", U'/', U'\\'), "");
  EXPECT_EQ(find_char_matching("/c:/x", "/c:/x"), "/c:/x");
  EXPECT_EQ(product_display_name(), "Pellora");
  // Sorted by byte value, so capitals come before small letters.
  EXPECT_EQ(set_sorted_texts({"b", "B", "a"}), (std::vector<std::string>{"B", "a", "b"}));
  // Only a real boolean false under the key in an object switches it off. The number 0, an array
  // holding false and an object without the key all count as enabled.
  EXPECT_FALSE(json_enabled_not_false(nlohmann::json{{"enabled", false}}));
  EXPECT_TRUE(json_enabled_not_false(nlohmann::json{{"enabled", 0}}));
  EXPECT_TRUE(json_enabled_not_false(nlohmann::json::array({false})));
  EXPECT_TRUE(json_enabled_not_false(nlohmann::json::object()));
  const std::map<std::string, int> a{{"x", 1}, {"y", 2}};
  // Equal means the same keys with the same values; a changed value or a missing key is enough to
  // differ.
  EXPECT_TRUE(view_map_equal(a, std::map<std::string, int>{{"y", 2}, {"x", 1}}));
  EXPECT_FALSE(view_map_equal(a, std::map<std::string, int>{{"x", 1}, {"y", 3}}));
  EXPECT_FALSE(view_map_equal(a, std::map<std::string, int>{{"x", 1}}));
}

}  // namespace
}  // namespace pellora::host
