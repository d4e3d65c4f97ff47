// The readers of the command line and the environment.

#include <gtest/gtest.h>

#include <cstdlib>

#include "lumbrel/command_line.h"
#include "overlay/node_keys.h"

namespace pellora::lumbrel {
namespace {

// Gathers bytes in `acc` and emits a character for each five bits, highest first, in lower case
// and without padding. Bits already emitted may shift out of the top of `acc`, because at most 12
// are still needed at once.
std::string base32(const overlay::Key32& k) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : k) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(acc >> bits) & 31]);
    }
  }
  // The bits left over are padded with zeros on the right. A 32-byte key has 256 bits: 51 full
  // groups and one bit over, which is shifted left by 4 to make the 52nd character.
  if (bits > 0) out.push_back(alphabet[(acc << (5 - bits)) & 31]);
  return out;
}

TEST(CommandLine, UsageErrorsTable) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--state-dir=/x"}, "unknown flag --state-dir=/x"},
      {{"-h"}, "unknown flag -h"},
      {{""}, "unknown flag "},
      {{"--state-dir", "/x", "--serve-to"}, "--serve-to needs a value"},
      {{"--bogus", "--state-dir"}, "unknown flag --bogus"},
  };
  // The first bad argument decides the error: `--bogus` is reported although the `--state-dir`
  // after it also lacks its value.
  for (const auto& c : cases) {
    auto f = parse_flags(c.args);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), c.error);
  }
  // A flag takes the next argument as its value even when that looks like a flag, and a repeated
  // flag keeps its last value.
  auto ok = parse_flags({"--state-dir", "--serve-to", "--remote-relays", "a", "--remote-relays", "b"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->state_dir, "--serve-to");
  EXPECT_EQ(ok->remote_relays, "b");
}

TEST(CommandLine, RemoteIdForms) {
  auto key = overlay::NodeKey::generate();
  auto hex = overlay::endpoint_id_text(key.public_key);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(node_parse_remote(" " + hex + " ", ""));
  EXPECT_FALSE(node_parse_remote(upper, ""));
  auto b32 = base32(key.public_key);
  ASSERT_EQ(b32.size(), 52u);
  // The relay list is split at commas and trimmed; empty pieces and ones that are not URLs are
  // dropped without failing the call.
  auto r = node_parse_remote(b32, " https://relay.test/ ,, not a url,");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, key.public_key);
  EXPECT_EQ(r->relay_urls, std::vector<std::string>{"https://relay.test/"});
  overlay::Key32 bad{};
  // The text has the same form as the accepted one above, so the refusal comes from the key's
  // bytes.
  bad.fill(0xff);
  EXPECT_FALSE(node_parse_remote(overlay::endpoint_id_text(bad), ""));
}

TEST(CommandLine, RelaySetTable) {
  struct Case {
    std::vector<std::string> urls;
    std::string result;  // the first URL, or the error
  } cases[] = {
      {{"http://relay.test/"}, "relay http://relay.test/ is not an https URL"},
      {{"HTTPS://relay.test/"}, "relay HTTPS://relay.test/ is not an https URL"},
      {{"  ", ""}, "a premium or custom relay set needs at least one URL"},
      {{}, "a premium or custom relay set needs at least one URL"},
      {{"https://"}, "relay https:// is not a URL: "},
      {{" https://relay.test ", "https://relay.test/"}, "https://relay.test/"},
      {{"https://relay.test/", "ftp://x"}, "relay ftp://x is not an https URL"},
  };
  // Both outcomes are compared with `result`, so a set that is wrongly accepted fails too. The two
  // spellings of relay.test count as one URL after trimming and normalising, hence the size of 1.
  for (const auto& c : cases) {
    Relays relays{Relays::custom, c.urls};
    auto map = relay_map(relays);
    if (map) {
      EXPECT_EQ(map->size(), 1u);
      EXPECT_EQ(map->front(), c.result);
    } else {
      // Only the start is compared, which leaves room for the detail that follows "is not a URL:
      // ".
      EXPECT_EQ(map.error().substr(0, c.result.size()), c.result);
    }
  }
  auto parsed = parse_relays("{\"mode\":\"premium\",\"urls\":[\"https://a.test/\"],\"x\":1}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->mode, Relays::premium);
  // An empty object is enough, and unknown keys such as `x` are ignored, but text after the object
  // is refused.
  EXPECT_TRUE(parse_relays("{}"));
  EXPECT_FALSE(parse_relays("{} x"));
}

TEST(CommandLine, AddressesDnsAndFlags) {
  EXPECT_TRUE(parse_socket_address("127.0.0.1:22"));
  EXPECT_TRUE(parse_socket_address("[::1]:22"));
  EXPECT_FALSE(parse_socket_address("localhost:22"));
  // An IPv6 address needs brackets to set its port apart.
  EXPECT_FALSE(parse_socket_address("::1:22"));
  auto dns = node_parse_dns_servers("10.0.0.1, nope ,,fd00::53");
  ASSERT_EQ(dns.size(), 2u);
  EXPECT_EQ(dns[0].to_string(), "10.0.0.1");
  ::setenv("LUMBREL_TEST_FLAG", "1", 1);
  EXPECT_TRUE(node_env_flag("LUMBREL_TEST_FLAG"));
  ::setenv("LUMBREL_TEST_FLAG", "true", 1);
  EXPECT_FALSE(node_env_flag("LUMBREL_TEST_FLAG"));
  ::setenv("PELLORA_RELAY_TOKEN", "  secret  ", 1);
  EXPECT_EQ(take_relay_token(), "secret");
  // Taking the token also removes the variable, so it can be read only once.
  EXPECT_EQ(std::getenv("PELLORA_RELAY_TOKEN"), nullptr);
  ::setenv("PELLORA_RELAY_TOKEN", "   ", 1);
  EXPECT_EQ(take_relay_token(), std::nullopt);
}

}  // namespace
}  // namespace pellora::lumbrel
