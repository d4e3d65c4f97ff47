/*
 * Tests random tokens and the URL-safe base64 text they are made of. Token tests check length,
 * alphabet and spread, since the content cannot be predicted, while the encoder is held to fixed
 * answers.
 */
#include "host/records/random_token.h"

#include <set>

#include <gtest/gtest.h>

namespace pellora::state {
namespace {

TEST(RandomToken, LengthAndAlphabet) {
  const struct {
    std::size_t bytes;
    std::size_t chars;
  } cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {16, 22}, {32, 43}};
  for (const auto& c : cases) {
    for (int round = 0; round < 20; ++round) {
      const std::string t = random_token(c.bytes);
      ASSERT_EQ(t.size(), c.chars) << c.bytes;
      for (char ch : t) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                        (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        ASSERT_TRUE(ok) << t;
      }
    }
  }
}

TEST(RandomToken, TokensDifferAndUseTheWholeAlphabet) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 500; ++i) {
    const std::string t = random_token(32);
    seen.insert(t);
    chars.insert(t.begin(), t.end());
  }
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_EQ(chars.size(), 64u);  // 21500 characters: every one of the 64 shows up
}

TEST(RandomToken, Base64UrlKnownAnswers) {
  // The bytes FB FF BF split into the values 62, 63, 62, 63, which gives "-_-_". Strings with zero
  // bytes are built with a length, as a literal would end at the first zero.
  const struct {
    std::string in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg"},
               {"fo", "Zm8"},
               {"foo", "Zm9v"},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xfb\xff\xbf", 3), "-_-_"},
               {std::string("\x00\x00", 2), "AAA"}};
  for (const auto& c : cases) EXPECT_EQ(base64url_encode(c.in), c.out);
}

}  // namespace
}  // namespace pellora::state
