// The strict JSON reader that the message families build on.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "large_allocations.h"
#include "wire/strict_json.h"

namespace pellora::wire {
namespace {

namespace sj = strict_json;

// Feeds small and very large JSON texts to the strict reader and checks what is read, what is
// refused and, in several tests, the exact error text. parse enforces the syntax, the depth limit
// and the token bound, and its document hands a root to read_tag. read_text goes from text
// straight to a typed value, which for Record runs through the read_json defined here. nested(3)
// gives [[[]]], and the depth checks lean on that count. The memory test uses counters shared
// through the test namespace, so it resets the peak before each parse.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Depth counts the containers open at once. nested(127) sits exactly on the default limit, and an
// object around nested(126) makes 1 + 126 = 127 again, so objects and arrays draw on the same
// count. max_depth replaces the limit, and a text exactly at the new limit is still read.
TEST(StrictJson, DepthIsLimitedWithTheOutermostValueCountingAsTheFirstLevel) {
  EXPECT_TRUE(sj::parse(nested(127)));
  EXPECT_FALSE(sj::parse(nested(128)));
  EXPECT_TRUE(sj::parse(R"({"a":)" + nested(126) + "}"));
  EXPECT_FALSE(sj::parse(R"({"a":)" + nested(127) + "}"));
  EXPECT_TRUE(sj::parse(nested(1000), {.max_depth = 1000}));
  // Deep input fails early and cheaply, even far past the limit.
  auto deep = sj::parse(std::string(1'000'000, '['));
  ASSERT_FALSE(deep);
  // A million unclosed brackets are also malformed and past the token bound of 250,000 + 16,384,
  // so this wording shows that the depth check stops the read first.
  EXPECT_EQ(deep.error(), "the JSON nests deeper than 127 levels");
}

// The tokens a text may keep are bounded by its length: texts of tiny values past the allowance are
// refused with the bound named, before anything is kept; real messages, strings of any length and
// texts of small numbers within the allowance are read.
TEST(StrictJson, TokensAreBoundedByTheTextsLength) {
  // n zeros take 2n + 1 bytes. 15,000 of them are 30,001 bytes with a bound of 7,500 + 16,384 =
  // 23,884, while 100,000 are 200,001 bytes with a bound of 66,384.
  auto zeros = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "0" : ",0";
    return text + "]";
  };
  // The name goes into the trace because the texts are too long to print. In the escaped case
  // 100,000 backslashes pair up into 50,000 escaped ones, and one more escapes the quote. A scan
  // that paired them wrongly would end the string there and take the brackets for nested arrays.
  struct Case {
    std::string name;
    std::string text;
    bool read;
  } cases[] = {
      {"a resize message",
       R"({"t":"resize","id":"0b9c5b1e-7f3a-4c1d-9a55-3f2e8d6c4b10","cols":80,"rows":24})", true},
      {"a long string", "\"" + std::string(1u << 20, 'x') + "\"", true},
      {"escaped quotes keep a string whole", "\"" + std::string(100000, '\\') + "\\\"" +
                                                  std::string(100000, '[') + "\"", true},
      {"15,000 zeros, within the allowance", zeros(15000), true},
      {"grid epochs", [] {
         // Each object spends roughly 40 bytes on three keys and three numbers, so the text stays
         // under the bound although its total is far above 16,384.
         std::string t = "[";
         for (int i = 0; i < 20000; ++i) {
           t += fmt::format("{}{{\"offset\":{},\"cols\":80,\"rows\":24}}", i ? "," : "", i * 1000);
         }
         return t + "]";
       }(), true},
      {"numbers with room between them", [] {
         // Two spaces stretch each further item to 4 bytes. The 399,999 bytes allow 99,999 +
         // 16,384 = 116,383 tokens, so the count of zeros that is refused when packed tightly is
         // read here.
         std::string t = "[";
         for (int i = 0; i < 100000; ++i) t += i ? ",  0" : "0";
         return t + "]";
       }(), true},
      {"100,000 zeros", zeros(100000), false},
      {"empty arrays", "[" + std::string("[],") + [] {
         // The finished text holds 50,003 arrays in 150,007 bytes, for a bound of 37,501 + 16,384
         // = 53,885. The refusal therefore depends on an empty array costing more than one token.
         std::string t;
         for (int i = 0; i < 50000; ++i) t += "[],";
         return t;
       }() + "[]]", false},
      {"short keys", [] {
         // 60,000 members fill 360,001 bytes, for a bound of 90,000 + 16,384 = 106,384. The values
         // alone would fit; the refusal depends on keys being counted too, which brings the total
         // to about 120,000.
         std::string t = "{";
         for (int i = 0; i < 60000; ++i) t += fmt::format("{}\"{}\":0", i ? "," : "", i % 10);
         return t + "}";
       }(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = sj::parse(c.text);
    if (c.read) {
      EXPECT_TRUE(doc) << doc.error();
      continue;
    }
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().find("the JSON holds too many values for its length: "), std::string::npos)
        << doc.error();
    // token_bound supplies the number for this text's length, while the rate and the constant are
    // spelled out, so a change to either in the reader must be made here as well.
    EXPECT_NE(doc.error().find(fmt::format("at most {} are kept (one per 4 bytes of text, plus 16384)",
                                           sj::token_bound(c.text.size()))),
              std::string::npos)
        << doc.error();
  }
  // Nesting past the depth limit is told as such, whatever follows it.
  auto deep = sj::parse(std::string(1000, '[') + zeros(100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "the JSON nests deeper than 127 levels");
  // Tiny values before a deep nest are still counted.
  auto hidden = sj::parse("[" + zeros(100000) + "," + std::string(1000, '[') + "]");
  ASSERT_FALSE(hidden);
  // The zeros pass the bound before the brackets begin, so the count is reported even though the
  // nest is also too deep.
  EXPECT_NE(hidden.error().find("too many values"), std::string::npos) << hidden.error();
}

// What parsing holds at its peak stays within a small multiple of the text, for one long string and
// for texts as dense in values as the token bound lets through.
TEST(StrictJson, ParsingHoldsASmallMultipleOfTheText) {
  constexpr std::size_t kSize = std::size_t{8} << 20;
  // Adds whole items while the text stays below kSize. Each item must end in a comma, since the
  // last character is dropped before the closing text is added.
  auto repeated = [](std::string_view open, std::string_view item, std::string_view close) {
    std::string t(open);
    while (t.size() + item.size() + close.size() < kSize) t += item;
    t.pop_back();  // the last item's comma
    return t + std::string(close);
  };
  // The dense items sit right at one token per 4 bytes. The object item is 24 bytes long and,
  // counting two braces, two keys and two values, comes to six tokens.
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"one long string", R"({"type":"session.input","data":")" + std::string(kSize, 'x') + "\"}"},
      {"numbers one per 4 bytes", repeated("[", "100,", "]")},
      {"strings one per 4 bytes", repeated("[", R"("a",)", "]")},
      {"objects of short keys", repeated("[", R"({"abcd":"ef","gh":1234},)", "]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The texts already exist at this point, so subtracting this level leaves only what parsing
    // adds. Without the reset, a higher peak from an earlier case would be measured again.
    const std::size_t before = test::live_bytes.load();
    test::peak_live_bytes = before;
    auto doc = sj::parse(c.text);
    ASSERT_TRUE(doc) << doc.error();
    const std::size_t held = test::peak_live_bytes.load() - before;
    // At one token per 4 bytes, six times the text leaves 24 bytes for each token, so storing
    // larger tokens can break this limit.
    EXPECT_LE(held, 6 * c.text.size()) << held << " bytes held for a text of " << c.text.size();
  }
}

TEST(StrictJson, OneValueAndOnlyWhitespaceAfterIt) {
  for (const char* good : {"1", " true ", "\t\"x\"\n", "null", "{}", "[]"}) {
    EXPECT_TRUE(sj::parse(good)) << good;
  }
  // Each text breaks one rule: no value at all, a second value, a stray comma, a key without a
  // value, a cut-off word or string, a comment, a leading zero, or NaN.
  for (const char* bad : {"", " ", "1 2", "{} x", "[] []", "{,}", "[1,]", "{\"a\"}", "tru",
                          "\"open", "// c\n1", "01", "NaN"}) {
    EXPECT_FALSE(sj::parse(bad)) << bad;
  }
}

TEST(StrictJson, IntegersMustFitTheirWidthAndSign) {
  struct Case {
    const char* json;
    bool u8, u16, u32, u64, i32;
  };
  // The rows step across the edges of each width, such as 255 and 256 for 8 bits. Nothing is
  // wrapped or clamped, and 1.0 and 1e2 are refused although their values are whole, because the
  // written form decides.
  const std::vector<Case> cases = {
      {"0", true, true, true, true, true},
      {"255", true, true, true, true, true},
      {"256", false, true, true, true, true},
      {"65535", false, true, true, true, true},
      {"65536", false, false, true, true, true},
      {"2147483647", false, false, true, true, true},
      {"2147483648", false, false, true, true, false},
      {"4294967295", false, false, true, true, false},
      {"4294967296", false, false, false, true, false},
      {"18446744073709551615", false, false, false, true, false},
      {"18446744073709551616", false, false, false, false, false},
      {"-1", false, false, false, false, true},
      {"-2147483648", false, false, false, false, true},
      {"-2147483649", false, false, false, false, false},
      {"1.0", false, false, false, false, false},
      {"1e2", false, false, false, false, false},
      {"\"1\"", false, false, false, false, false},
      {"null", false, false, false, false, false},
      {"true", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(bool(sj::read_text<std::uint8_t>(c.json)), c.u8);
    EXPECT_EQ(bool(sj::read_text<std::uint16_t>(c.json)), c.u16);
    EXPECT_EQ(bool(sj::read_text<std::uint32_t>(c.json)), c.u32);
    EXPECT_EQ(bool(sj::read_text<std::uint64_t>(c.json)), c.u64);
    EXPECT_EQ(bool(sj::read_text<std::int32_t>(c.json)), c.i32);
  }
  EXPECT_EQ(*sj::read_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(*sj::read_text<std::int32_t>("-32000"), -32000);
}

TEST(StrictJson, FloatsTakeAnyNumberButNotNull) {
  EXPECT_EQ(*sj::read_text<double>("2"), 2.0);
  EXPECT_EQ(*sj::read_text<double>("-2.5e1"), -25.0);
  EXPECT_FALSE(sj::read_text<double>("null"));
  // 1e400 is valid JSON but lies beyond the largest double, about 1.8e308, so it is refused and
  // does not become infinity.
  EXPECT_FALSE(sj::read_text<double>("1e400"));
}

TEST(StrictJson, FixedArraysAndPairsNeedTheirExactLength) {
  using Size = std::array<double, 2>;
  EXPECT_EQ(*sj::read_text<Size>("[1320.0,820]"), (Size{1320.0, 820.0}));
  EXPECT_FALSE(sj::read_text<Size>("[1]"));
  EXPECT_FALSE(sj::read_text<Size>("[1,2,3]"));
  EXPECT_FALSE(sj::read_text<Size>("{}"));
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(*sj::read_text<Pair>(R"(["A","b"])"), (Pair{"A", "b"}));
  EXPECT_FALSE(sj::read_text<Pair>(R"(["A"])"));
}

TEST(StrictJson, AnyValueIsTakenUnchangedWhateverItsDepth) {
  const std::string text =
      R"({"b":[1,-2,3.5,"x",null,true,{}],"a":{"n":{"m":[]}},"e":[],"z":18446744073709551615})";
  auto any = sj::read_text<nlohmann::json>(text);
  ASSERT_TRUE(any) << any.error();
  EXPECT_EQ(*any, nlohmann::json::parse(text));
  EXPECT_EQ(*sj::read_text<nlohmann::json>("null"), nlohmann::json(nullptr));

  auto deep = sj::read_text<nlohmann::json>(nested(5000), {.max_depth = 5000});
  ASSERT_TRUE(deep);
  // A pointer walks inward without copying the tree. Depth starts at 1 for the outermost array,
  // and the loop stops at the innermost one, which is empty and has no item 0 to step into.
  const nlohmann::json* inner = &*deep;
  std::size_t depth = 1;
  while (!inner->empty()) {
    inner = &(*inner)[0];
    ++depth;
  }
  EXPECT_EQ(depth, 5000u);
}

struct Record {
  std::string name;
  std::optional<std::uint32_t> size;
  std::vector<std::string> tags;
  std::string reason = "launch";
  nlohmann::json args;
};

// A missing key leaves optional and defaulted members as they were, so "launch" survives. Null is
// accepted by optional, but by defaulted only where the member's own type takes null, as args
// does.
Status<> read_json(sj::Value v, Record& out) {
  return sj::read_fields(v, {sj::required("name", out.name), sj::optional("size", out.size),
                             sj::defaulted("tags", out.tags), sj::defaulted("reason", out.reason),
                             sj::defaulted("args", out.args)});
}

TEST(StrictJson, FieldsAreRequiredOptionalOrDefaulted) {
  auto minimal = sj::read_text<Record>(R"({"name":"n"})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->name, "n");
  EXPECT_FALSE(minimal->size);
  EXPECT_TRUE(minimal->tags.empty());
  EXPECT_EQ(minimal->reason, "launch");
  EXPECT_TRUE(minimal->args.is_null());

  auto full = sj::read_text<Record>(
      R"({"args":{"k":[1]},"size":null,"tags":["a","b"],"reason":"","name":"n","other":[[[{}]]]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_FALSE(full->size);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->reason, "");
  EXPECT_EQ(full->args, nlohmann::json::parse(R"({"k":[1]})"));

  EXPECT_TRUE(sj::read_text<Record>(R"({"name":"n","args":null})"));
  // Only keys named in read_fields must be unique, so an unknown key may repeat, while a repeated
  // size is refused below.
  EXPECT_TRUE(sj::read_text<Record>(R"({"name":"n","other":1,"other":2})"));

  struct Bad {
    const char* json;
    const char* error;
  };
  // Errors inside a field are prefixed with its key, and array items are counted from zero, so the
  // 2 in ["a",2] is item 1.
  for (const auto& bad : std::vector<Bad>{
           {R"({})", R"(the key "name" is missing)"},
           {R"({"name":null})", R"("name": expected a string, found null)"},
           {R"({"name":"n","reason":null})", R"("reason": expected a string, found null)"},
           {R"({"name":"n","tags":null})", R"("tags": expected an array, found null)"},
           {R"({"name":"n","size":1,"size":2})", R"(the key "size" is given twice)"},
           {R"({"name":"n","size":1.5})",
            R"("size": expected an unsigned 32-bit integer, found a number with a fraction or an exponent)"},
           {R"({"name":"n","tags":["a",2]})", R"("tags": item 1: expected a string, found an integer)"},
           {R"([])", R"(expected an object, found an array)"},
       }) {
    auto read = sj::read_text<Record>(bad.json);
    ASSERT_FALSE(read) << bad.json;
    EXPECT_EQ(read.error(), bad.error);
  }
}

TEST(StrictJson, TheTagMustStandOnceAsAString) {
  auto doc = sj::parse(R"({"a":1,"type":"session.input","b":[]})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*sj::read_tag(doc->root(), "type"), "session.input");

  struct Bad {
    const char* json;
    const char* error;
  };
  for (const auto& bad : std::vector<Bad>{
           {R"({"a":1})", R"(the tag "t" is missing)"},
           {R"({"t":"x","t":"x"})", R"(the tag "t" is given twice)"},
           {R"({"t":1})", R"(the tag "t" is an integer, not a string)"},
           {R"("t")", R"(expected an object, found a string)"},
       }) {
    auto parsed = sj::parse(bad.json);
    // Parsing succeeds even with a repeated key or a bare string at the root, so these refusals
    // come from read_tag.
    ASSERT_TRUE(parsed);
    auto tag = sj::read_tag(parsed->root(), "t");
    ASSERT_FALSE(tag) << bad.json;
    EXPECT_EQ(tag.error(), bad.error);
  }
}

}  // namespace
}  // namespace pellora::wire
