#pragma once
// The strict JSON reader that every message family of the pipes builds on.
//
// `parse` reads the text once with nlohmann's SAX parser (which keeps its own stack on the heap) into
// a flat list of tokens; every container token knows where it ends, so skipping a value of any depth
// is one step and nothing here recurses on the depth of the input. A depth limit (127 levels by
// default, the outermost value counting as the first) and "nothing but whitespace after the value"
// are checked while parsing.
//
// Typed reading then takes records out of the tokens:
//   - `read_value(v, out)` reads booleans, strings, integers (checked against the width and sign of
//     the target: 80.0 is no integer, -1 is not unsigned), floats (any number), optionals (null is
//     none), vectors, fixed arrays and pairs (JSON arrays of that many elements), nlohmann::json
//     (any value, null included) and records that provide `Status<> read_json(Value, T&)`;
//   - `read_fields(object, {required(...), optional(...), defaulted(...)})` reads an object's members
//     into fields: unknown keys are skipped, a defined key given twice fails, a missing required key
//     fails, an optional one may be missing or null, a defaulted one may be missing (and keeps the
//     value the target already holds) but not null;
//   - `read_tag(object, key)` finds a family's tag: exactly once, a string, anywhere in the object.
// Failures are texts that name the key and what was wrong.

#include "wire/value_traits.h"
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "platform/expected.h"

namespace pellora::wire::strict_json {

enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

namespace detail {

enum class Tok : std::uint8_t {
  Null,
  False,
  True,
  Unsigned,  // a non-negative integer (u)
  Negative,  // a negative integer (i)
  Float,     // any other number (f)
  String,
  Key,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
};

// 16 bytes: a parsed text's tokens take at most four times the text (one per 4 bytes of it).
struct Token {
  Tok type = Tok::Null;
  std::uint32_t len = 0;  // String, Key: byte length; Begin*: number of members or elements
  union {
    std::uint64_t ref = 0;  // String, Key: offset into the text store; Begin*: index of the End*
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
};
static_assert(sizeof(Token) == 16);

}  // namespace detail

class Document;

// One value inside a parsed document; valid while the document lives and stays where it is.
class Value {
 public:
  Value(const Document* doc, std::size_t index) : doc_(doc), index_(index) {}

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_string() const { return kind() == Kind::String; }
  // "null", "a boolean", "an integer", "a number", "a string", "an array" or "an object".
  std::string_view describe() const;

  // Preconditions: the kind matches.
  bool boolean() const;
  std::string_view string() const;
  // The number as an unsigned or signed 64-bit integer; none when it is not an integer or does not fit.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any number as a float; none for other kinds.
  std::optional<double> as_f64() const;

  struct Member;
  class MemberIterator;
  class ElementIterator;
  struct Members {
    const Document* doc;
    std::size_t first;
    MemberIterator begin() const;
    MemberIterator end() const;
  };
  struct Elements {
    const Document* doc;
    std::size_t first;
    ElementIterator begin() const;
    ElementIterator end() const;
  };
  // Preconditions: is_object() / is_array().
  Members members() const;
  Elements elements() const;
  std::size_t size() const;  // the number of members or elements

  const Document* document() const { return doc_; }
  std::size_t index() const { return index_; }
  // Index of the token after this value.
  std::size_t next_index() const;

 private:
  const detail::Token& token() const;
  const Document* doc_;
  std::size_t index_;
};

struct Value::Member {
  std::string_view key;
  Value value;
};

class Value::MemberIterator {
 public:
  MemberIterator(const Document* doc, std::size_t i) : doc_(doc), i_(i) {}
  Member operator*() const;
  MemberIterator& operator++();
  bool operator==(const MemberIterator& o) const { return i_ == o.i_; }

 private:
  const Document* doc_;
  std::size_t i_;  // index of a Key token, or of the EndObject token
};

class Value::ElementIterator {
 public:
  ElementIterator(const Document* doc, std::size_t i) : doc_(doc), i_(i) {}
  Value operator*() const { return Value(doc_, i_); }
  ElementIterator& operator++() {
    i_ = Value(doc_, i_).next_index();
    return *this;
  }
  bool operator==(const ElementIterator& o) const { return i_ == o.i_; }

 private:
  const Document* doc_;
  std::size_t i_;
};

struct ParseOptions {
  // Objects and arrays may nest this many levels deep, the outermost value counting as the first.
  std::size_t max_depth = 127;
};

class Document {
 public:
  Value root() const { return Value(this, 0); }

 private:
  friend class Value;
  friend class Value::MemberIterator;
  friend class TokenSink;
  friend Expected<Document> parse(std::string_view text, const ParseOptions& options);
  friend Status<> read_any(Value v, nlohmann::json& out);
  std::vector<detail::Token> tokens_;
  std::string text_;  // the decoded strings and keys, one after another
};

// A parsed text keeps one token for each string, key, number and literal and two for each object
// and array. At most kTokenAllowance tokens, plus one for every kTextBytesPerToken bytes of the
// text, are kept (each token takes 16 bytes); a text that needs more is refused before anything is
// kept. Compact messages need about one token for every eight bytes; a text such as [0,0,0,...]
// needs one for every two. Besides its tokens, a document holds its strings decoded (never longer
// than the text), and parsing holds one string being decoded: a text's document never takes more
// than about six times the text.
inline constexpr std::size_t kTextBytesPerToken = 4;
inline constexpr std::size_t kTokenAllowance = 16384;

// The most tokens a text of this size may keep.
std::size_t token_bound(std::size_t text_size);

// Parses exactly one JSON value followed by nothing but whitespace. A text that needs more tokens
// than its bound fails with "the JSON holds too many values for its length: ..."; a text of 4 GiB
// or more fails too.
Expected<Document> parse(std::string_view text, const ParseOptions& options = {});

// ---- typed reading -------------------------------------------------------------------------------

// Reads any JSON value, null included, unchanged.
Status<> read_any(Value v, nlohmann::json& out);
Status<> read_bool(Value v, bool& out);
Status<> read_string(Value v, std::string& out);
Status<> read_f64(Value v, double& out);
Status<> read_u64(Value v, std::uint64_t max, std::string_view width, std::uint64_t& out);
Status<> read_i64(Value v, std::int64_t min, std::int64_t max, std::string_view width,
                  std::int64_t& out);
// Checks that v is an array of exactly n elements.
Status<> expect_array(Value v, std::size_t n);

namespace detail {
using wire::detail::IsOptional;
using wire::detail::IsVector;
using wire::detail::IsStdArray;
using wire::detail::IsPair;

template <class T>
std::string_view integer_width() {
  if constexpr (std::is_unsigned_v<T>) {
    switch (std::numeric_limits<T>::digits) {
      case 8: return "an unsigned 8-bit integer";
      case 16: return "an unsigned 16-bit integer";
      case 32: return "an unsigned 32-bit integer";
      default: return "an unsigned 64-bit integer";
    }
  } else {
    switch (std::numeric_limits<T>::digits + 1) {
      case 8: return "a signed 8-bit integer";
      case 16: return "a signed 16-bit integer";
      case 32: return "a signed 32-bit integer";
      default: return "a signed 64-bit integer";
    }
  }
}

inline Status<> item_error(std::size_t index, const std::string& error) {
  return unexpected(fmt::format("item {}: {}", index, error));
}
}  // namespace detail

template <class T>
Status<> read_value(Value v, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v, out);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t n = 0;
    auto st = read_u64(v, std::numeric_limits<T>::max(), detail::integer_width<T>(), n);
    if (st) out = static_cast<T>(n);
    return st;
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t n = 0;
    auto st = read_i64(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                       detail::integer_width<T>(), n);
    if (st) out = static_cast<T>(n);
    return st;
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    auto st = read_f64(v, d);
    if (st) out = static_cast<T>(d);
    return st;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return read_any(v, out);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return Ok{};
    }
    typename T::value_type inner{};
    auto st = read_value(v, inner);
    if (st) out = std::move(inner);
    return st;
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.is_array()) return unexpected(fmt::format("expected an array, found {}", v.describe()));
    out.clear();
    out.reserve(v.size());
    std::size_t i = 0;
    for (Value item : v.elements()) {
      typename T::value_type element{};
      auto st = read_value(item, element);
      if (!st) return detail::item_error(i, st.error());
      out.push_back(std::move(element));
      ++i;
    }
    return Ok{};
  } else if constexpr (detail::IsStdArray<T>::value) {
    if (auto st = expect_array(v, out.size()); !st) return st;
    std::size_t i = 0;
    for (Value item : v.elements()) {
      if (auto st = read_value(item, out[i]); !st) return detail::item_error(i, st.error());
      ++i;
    }
    return Ok{};
  } else if constexpr (detail::IsPair<T>::value) {
    if (auto st = expect_array(v, 2); !st) return st;
    auto it = v.elements().begin();
    if (auto st = read_value(*it, out.first); !st) return detail::item_error(0, st.error());
    ++it;
    if (auto st = read_value(*it, out.second); !st) return detail::item_error(1, st.error());
    return Ok{};
  } else {
    return read_json(v, out);  // a record's own reader, found by argument-dependent lookup
  }
}

// ---- fields of an object -------------------------------------------------------------------------

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

struct Field {
  std::string_view key;
  Presence presence;
  Status<> (*read)(Value, void*);
  void* target;
};

namespace detail {
template <class T>
Status<> read_erased(Value v, void* target) {
  return read_value(v, *static_cast<T*>(target));
}
}  // namespace detail

// A key that must be present.
template <class T>
Field required(std::string_view key, T& target) {
  return {key, Presence::Required, &detail::read_erased<T>, &target};
}
// A key that may be missing or null; both leave the target empty.
template <class T>
Field optional(std::string_view key, std::optional<T>& target) {
  return {key, Presence::Optional, &detail::read_erased<std::optional<T>>, &target};
}
// A key that may be missing, the target then keeping the value it holds; null is read like any
// other value, so it fails unless the target is an any-value (nlohmann::json).
template <class T>
Field defaulted(std::string_view key, T& target) {
  return {key, Presence::Defaulted, &detail::read_erased<T>, &target};
}

// Reads the members of an object into the fields (at most 64); an optional field's target must be
// empty on entry.
Status<> read_fields(Value object, std::initializer_list<Field> fields);

// The value of the tag key of a tagged object: it must be an object holding the key exactly once,
// with a string value.
Expected<std::string_view> read_tag(Value object, std::string_view tag_key);

// Parses the text and reads it as one T.
template <class T>
Expected<T> read_text(std::string_view text, const ParseOptions& options = {}) {
  auto doc = parse(text, options);
  if (!doc) return unexpected(std::move(doc).error());
  T out{};
  if (auto st = read_value(doc->root(), out); !st) return unexpected(std::move(st).error());
  return out;
}

}  // namespace pellora::wire::strict_json
