/*
 * Parses JSON text into a flat array of tokens plus one buffer of decoded strings, then reads
 * typed values out of it. parse() bounds the token count before keeping anything and lets
 * nlohmann's SAX parser feed a TokenSink, which links the beginning of a container to its end. A
 * Value is a document and a token index, so walking members or skipping a subtree is index
 * arithmetic. Values, iterators and the string views they return point into the Document, which
 * must outlive them. The typed readers and read_fields work on Values and report mismatches as
 * text.
 */
#include "wire/strict_json.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

namespace pellora::wire::strict_json {

using detail::Tok;
using detail::Token;

// Receives nlohmann's SAX events and appends them to a document as tokens.
class TokenSink {
 public:
  using json = nlohmann::json;

  TokenSink(Document& doc, std::size_t max_depth) : doc_(doc), max_depth_(max_depth) {}

  bool null() { return scalar(Tok::Null); }
  bool boolean(bool v) { return scalar(v ? Tok::True : Tok::False); }
  // Negative holds only numbers below zero, so as_u64 and as_i64 can decide by the token type
  // alone. "-0" becomes Unsigned 0.
  bool number_integer(json::number_integer_t v) {
    Token t;
    if (v < 0) {
      t.type = Tok::Negative;
      t.i = v;
    } else {
      t.type = Tok::Unsigned;  // "-0"
      t.u = static_cast<std::uint64_t>(v);
    }
    return push_value(t);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Token t;
    t.type = Tok::Unsigned;
    t.u = v;
    return push_value(t);
  }
  // nlohmann also reports integers too large for 64 bits here, so they are kept as Float.
  bool number_float(json::number_float_t v, const json::string_t& /*text*/) {
    Token t;
    t.type = Tok::Float;
    t.f = v;
    return push_value(t);
  }
  bool string(json::string_t& v) { return text(Tok::String, v); }
  bool binary(json::binary_t& /*v*/) { return false; }  // JSON text has none
  // An object's count goes up here, once per member; push_value counts only for arrays, so a
  // member's value is not counted a second time.
  bool key(json::string_t& v) {
    ++open_.back().count;
    return text(Tok::Key, v);
  }
  bool start_object(std::size_t /*size*/) { return open(Tok::BeginObject); }
  bool end_object() { return close(Tok::EndObject); }
  bool start_array(std::size_t /*size*/) { return open(Tok::BeginArray); }
  bool end_array() { return close(Tok::EndArray); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // nlohmann's texts begin with "[json.exception.parse_error.101] "; the rest says what and where.
    std::string_view what = ex.what();
    if (auto cut = what.find("] "); cut != std::string_view::npos) what.remove_prefix(cut + 2);
    error_ = fmt::format("the text is not one JSON value: {}", what);
    // Returning false makes sax_parse give up and return false, and parse() then takes the message
    // from error().
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // A container whose end has not been seen: the index of its beginning token, its members or
  // elements so far, and whether it is an array.
  struct Open {
    std::size_t index;
    std::size_t count;
    bool array;
  };

  bool scalar(Tok type) {
    Token t;
    t.type = type;
    return push_value(t);
  }
  bool push_value(const Token& t) {
    if (!open_.empty() && open_.back().array) ++open_.back().count;
    doc_.tokens_.push_back(t);
    return true;
  }
  bool text(Tok type, const std::string& v) {
    Token t;
    t.type = type;
    // An offset rather than a pointer, because text_ may move as it grows. It is taken before the
    // append, so it marks where this string starts.
    t.ref = doc_.text_.size();
    t.len = static_cast<std::uint32_t>(v.size());  // under the text's length, checked before parsing
    doc_.text_.append(v);
    if (type == Tok::Key) {
      doc_.tokens_.push_back(t);
      return true;
    }
    return push_value(t);
  }
  bool open(Tok type) {
    // With a limit of 2, [[]] is accepted and the third bracket of [[[]]] is refused.
    if (open_.size() >= max_depth_) {
      error_ = fmt::format("the JSON nests deeper than {} levels", max_depth_);
      return false;
    }
    Token t;
    t.type = type;
    // Pushed while the parent is still the innermost open container, so that a nested array counts
    // as one element of its parent and not of itself.
    push_value(t);
    open_.push_back({doc_.tokens_.size() - 1, 0, type == Tok::BeginArray});
    return true;
  }
  bool close(Tok type) {
    const Open o = open_.back();
    open_.pop_back();
    // Fills in the beginning token now that the end is known: ref becomes the index of the end
    // token and len the count. For {"a":[1,2]} the tokens are object, key, array, 1, 2, array end,
    // object end; the array at index 2 gets ref 5 and len 2, the object at 0 gets ref 6 and len 1.
    doc_.tokens_[o.index].ref = doc_.tokens_.size();
    doc_.tokens_[o.index].len = static_cast<std::uint32_t>(o.count);
    Token t;
    t.type = type;
    doc_.tokens_.push_back(t);
    return true;
  }

  Document& doc_;
  std::size_t max_depth_;
  std::vector<Open> open_;
  // Stays empty until a parse error or too deep a nesting sets it.
  std::string error_;
};

namespace {

// Whether a byte continues a number or a literal (true, false, null) outside strings.
bool scalar_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '+' || c == '.';
}

// The tokens that parsing the text keeps, counted without keeping any: one per string, key, number
// or literal, two per object or array. The count stops where the nesting first passes `max_depth`,
// as the parser does. For a text that is not JSON it is a count the parser never passes before it
// fails.
std::size_t token_count(std::string_view text, std::size_t max_depth) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // {"a":[1,true]} counts 7: two for the object, one for the key, two for the array and one for
  // each of its elements.
  std::size_t count = 0;
  std::size_t depth = 0;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++count;
      ++p;
      // To the closing quote: one that an odd number of backslashes stands before is escaped.
      while (p < end) {
        const char* quote =
            static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        // The string never closes, so the parser fails inside it and nothing after it can become a
        // token.
        if (quote == nullptr) return count;
        std::size_t slashes = 0;
        // In "a\"b" the second quote has one backslash before it and is skipped; the last has none
        // and closes the string. The run cannot reach back past p, which stands just after a quote
        // or at the string's start.
        for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++slashes;
        p = quote + 1;
        if (slashes % 2 == 0) break;
      }
    } else if (c == '{' || c == '[') {
      // Returns before adding the two tokens, as the sink refuses this container before storing
      // it.
      if (++depth > max_depth) return count;
      count += 2;  // its beginning and its end
      ++p;
    } else if (c == '}' || c == ']') {
      // A closer without an opener must not wrap the unsigned depth around; the parser will reject
      // such a text.
      if (depth > 0) --depth;
      ++p;
    } else if (scalar_byte(c)) {
      // The whole run counts once, so -12.5e3 or false is one token.
      ++count;
      while (p < end && scalar_byte(static_cast<unsigned char>(*p))) ++p;
    } else {
      ++p;
    }
  }
  return count;
}

}  // namespace

std::size_t token_bound(std::size_t text_size) {
  // The fixed allowance lets short texts be dense, for which the division alone would give few
  // tokens or none.
  return kTokenAllowance + text_size / kTextBytesPerToken;
}

Expected<Document> parse(std::string_view text, const ParseOptions& options) {
  // Lengths and counts are kept in 32 bits; every one of them is under the text's length.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(fmt::format("the JSON text is {} bytes long; only texts under 4 GiB are read", text.size()));
  }
  // Every token costs a fixed record, so a text of tiny values would need many times its own size.
  // Counted before anything is kept: a text that needs more than its bound is refused at once.
  const std::size_t needed = token_count(text, options.max_depth);
  // The parser stores no more than the counted tokens, so passing this check also limits the
  // memory reserved below.
  if (needed > token_bound(text.size())) {
    return unexpected(fmt::format(
        "the JSON holds too many values for its length: {} bytes need {} tokens, and at most {} "
        "are kept (one per {} bytes of text, plus {})",
        text.size(), needed, token_bound(text.size()), kTextBytesPerToken, kTokenAllowance));
  }
  Document doc;
  TokenSink sink(doc, options.max_depth);
  bool ok = false;
  try {
    // The tokens take exactly their count; the decoded strings take less than the text, and large
    // texts (mostly one long string) grow that buffer as they go.
    doc.tokens_.reserve(needed);
    constexpr std::size_t kReserveUpTo = 64 * 1024;
    // A 10 KiB text reserves 10 KiB, a 1 MiB text only 64 KiB.
    doc.text_.reserve(std::min(text.size(), kReserveUpTo));
    // Strict mode also rejects anything but whitespace after the value, so "1 2" fails.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sink,
                                   nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // Covers exceptions from the reserves as well as from the parser, so they reach the caller as
    // an error value.
    return unexpected(fmt::format("the JSON could not be read: {}", e.what()));
  }
  if (!ok) {
    if (sink.error().empty()) return unexpected("the text is not one JSON value");
    return unexpected(sink.error());
  }
  return doc;
}

// ---- Value ---------------------------------------------------------------------------------------

const Token& Value::token() const { return doc_->tokens_[index_]; }

// Both integer tokens give Integer, whatever their sign; the readers sort out the range. The
// default stands for BeginObject, since a Value is meant to sit on the first token of a value and
// not on an end token.
Kind Value::kind() const {
  switch (token().type) {
    case Tok::Null: return Kind::Null;
    case Tok::False:
    case Tok::True: return Kind::Bool;
    case Tok::Unsigned:
    case Tok::Negative: return Kind::Integer;
    case Tok::Float: return Kind::Float;
    case Tok::String:
    case Tok::Key: return Kind::String;
    case Tok::BeginArray: return Kind::Array;
    default: return Kind::Object;
  }
}

std::string_view Value::describe() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::Integer: return "an integer";
    case Kind::Float: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

// Also false for a value that is no boolean, so check kind() first, as read_bool does.
bool Value::boolean() const { return token().type == Tok::True; }

// Meant for string and key tokens only: in a container's token ref is a token index, not an offset
// into the text.
std::string_view Value::string() const {
  const Token& t = token();
  return std::string_view(doc_->text_).substr(t.ref, t.len);
}

std::optional<std::uint64_t> Value::as_u64() const {
  const Token& t = token();
  if (t.type == Tok::Unsigned) return t.u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  const Token& t = token();
  if (t.type == Tok::Negative) return t.i;
  // 9223372036854775807 still converts; one more gives nullopt, though as_u64 can read it.
  if (t.type == Tok::Unsigned && t.u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(t.u);
  }
  return std::nullopt;
}

// Accepts integers too. Beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
std::optional<double> Value::as_f64() const {
  const Token& t = token();
  switch (t.type) {
    case Tok::Unsigned: return static_cast<double>(t.u);
    case Tok::Negative: return static_cast<double>(t.i);
    case Tok::Float: return t.f;
    default: return std::nullopt;
  }
}

// The index just past this value. A container is skipped whole through its ref, without visiting
// what is inside.
std::size_t Value::next_index() const {
  const Token& t = token();
  if (t.type == Tok::BeginObject || t.type == Tok::BeginArray) return t.ref + 1;
  return index_ + 1;
}

// Members of an object, elements of an array, or bytes of a decoded string.
std::size_t Value::size() const { return token().len; }

Value::Members Value::members() const { return {doc_, index_ + 1}; }
Value::Elements Value::elements() const { return {doc_, index_ + 1}; }

Value::MemberIterator Value::Members::begin() const { return {doc, first}; }
Value::MemberIterator Value::Members::end() const {
  // first - 1 is the container's beginning token, and its ref is the end token, where iteration
  // stops. For an empty container first already equals that index, so the loop does not run.
  return {doc, doc->tokens_[first - 1].ref};
}
Value::ElementIterator Value::Elements::begin() const { return {doc, first}; }
Value::ElementIterator Value::Elements::end() const {
  return {doc, doc->tokens_[first - 1].ref};
}

// i_ stands on a key token, and the member's value begins at the token right after it.
Value::Member Value::MemberIterator::operator*() const {
  const Token& k = doc_->tokens_[i_];
  return {std::string_view(doc_->text_).substr(k.ref, k.len), Value(doc_, i_ + 1)};
}

Value::MemberIterator& Value::MemberIterator::operator++() {
  // Steps over the value, however deeply nested, to the next key or to the object's end token.
  i_ = Value(doc_, i_ + 1).next_index();
  return *this;
}

// ---- typed reading -------------------------------------------------------------------------------

namespace {

std::string found(Value v, std::string_view expected) {
  return fmt::format("expected {}, found {}", expected, v.describe());
}

}  // namespace

Status<> read_bool(Value v, bool& out) {
  if (v.kind() != Kind::Bool) return unexpected(found(v, "a boolean"));
  out = v.boolean();
  return Ok{};
}

// Copies the text, so the result does not depend on the document's lifetime. Like the other scalar
// readers, it leaves out unchanged on failure.
Status<> read_string(Value v, std::string& out) {
  if (v.kind() != Kind::String) return unexpected(found(v, "a string"));
  out.assign(v.string());
  return Ok{};
}

Status<> read_f64(Value v, double& out) {
  auto d = v.as_f64();
  if (!d) return unexpected(found(v, "a number"));
  out = *d;
  return Ok{};
}

Status<> read_u64(Value v, std::uint64_t max, std::string_view width, std::uint64_t& out) {
  // 2.0 and 1e3 are Float tokens and are refused here even though their values are whole.
  if (v.kind() == Kind::Float) {
    return unexpected(fmt::format("expected {}, found a number with a fraction or an exponent", width));
  }
  if (v.kind() != Kind::Integer) return unexpected(found(v, width));
  if (auto u = v.as_u64()) {
    if (*u > max) return unexpected(fmt::format("{} does not fit {}", *u, width));
    out = *u;
    return Ok{};
  }
  // Reached only by negative integers, so as_i64 has a value. With a max of 255, both 300 and -1
  // are reported as not fitting.
  return unexpected(fmt::format("{} does not fit {}", *v.as_i64(), width));
}

Status<> read_i64(Value v, std::int64_t min, std::int64_t max, std::string_view width,
                  std::int64_t& out) {
  if (v.kind() == Kind::Float) {
    return unexpected(fmt::format("expected {}, found a number with a fraction or an exponent", width));
  }
  if (v.kind() != Kind::Integer) return unexpected(found(v, width));
  auto i = v.as_i64();
  // An integer without an as_i64 value is above INT64_MAX, so as_u64 is sure to hold it for the
  // message.
  if (!i) return unexpected(fmt::format("{} does not fit {}", *v.as_u64(), width));
  if (*i < min || *i > max) return unexpected(fmt::format("{} does not fit {}", *i, width));
  out = *i;
  return Ok{};
}

Status<> expect_array(Value v, std::size_t n) {
  if (!v.is_array()) return unexpected(found(v, fmt::format("an array of {}", n)));
  if (v.size() != n) {
    return unexpected(fmt::format("expected an array of {}, found one of {}", n, v.size()));
  }
  return Ok{};
}

Status<> read_any(Value v, nlohmann::json& out) {
  // Walks the value's tokens in order, keeping the open containers on a heap stack.
  const auto& tokens = v.document()->tokens_;
  const std::string_view text = v.document()->text_;
  const std::size_t end = v.next_index();
  // The pointers stay good because a parent gains no further child until the open one has been
  // popped, so its storage does not move meanwhile.
  std::vector<nlohmann::json*> open;
  // The latest key. A nested object may overwrite it, since its own slot in the parent was made
  // before its members are read.
  std::string_view key;
  auto place = [&](nlohmann::json&& j) -> nlohmann::json* {
    if (open.empty()) {
      out = std::move(j);
      return &out;
    }
    nlohmann::json& parent = *open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(j));
      return &parent.back();
    }
    // A repeated key reuses its slot, so the last value wins: {"a":1,"a":2} gives 2.
    nlohmann::json& slot = parent[std::string(key)];
    slot = std::move(j);
    return &slot;
  };
  for (std::size_t i = v.index(); i < end; ++i) {
    const Token& t = tokens[i];
    switch (t.type) {
      case Tok::Null: place(nullptr); break;
      case Tok::False: place(false); break;
      case Tok::True: place(true); break;
      case Tok::Unsigned: place(t.u); break;
      case Tok::Negative: place(t.i); break;
      case Tok::Float: place(t.f); break;
      case Tok::String: place(std::string(text.substr(t.ref, t.len))); break;
      case Tok::Key: key = text.substr(t.ref, t.len); break;
      // place() runs first and attaches the empty container to its parent; only then does it
      // become the target for the tokens that follow.
      case Tok::BeginArray: open.push_back(place(nlohmann::json::array())); break;
      case Tok::BeginObject: open.push_back(place(nlohmann::json::object())); break;
      case Tok::EndArray:
      case Tok::EndObject: open.pop_back(); break;
    }
  }
  return Ok{};
}

Status<> read_fields(Value object, std::initializer_list<Field> fields) {
  if (!object.is_object()) return unexpected(found(object, "an object"));
  // Each field has one bit in seen, and shifting a 64-bit value further would lose it.
  if (fields.size() > 64) return unexpected("a record reads at most 64 fields");
  std::uint64_t seen = 0;
  // Keys that match no field are passed over without an error, repeated or not. Targets are
  // written as members are met, so a later failure leaves the earlier ones changed.
  for (auto [key, value] : object.members()) {
    std::uint64_t bit = 1;
    for (const Field& f : fields) {
      if (f.key == key) {
        // Tested before reading, so a second value does not overwrite the first.
        if (seen & bit) return unexpected(fmt::format("the key \"{}\" is given twice", key));
        seen |= bit;
        if (auto st = f.read(value, f.target); !st) {
          // Nested records prefix their own keys, so the message becomes a path such as "a": "b":
          // expected a boolean, found null.
          return unexpected(fmt::format("\"{}\": {}", key, st.error()));
        }
        break;
      }
      bit <<= 1;
    }
  }
  std::uint64_t bit = 1;
  for (const Field& f : fields) {
    // The bits follow the order of fields, as in the loop above. A missing field that is not
    // Required leaves its target as it was.
    if (!(seen & bit) && f.presence == Presence::Required) {
      return unexpected(fmt::format("the key \"{}\" is missing", f.key));
    }
    bit <<= 1;
  }
  return Ok{};
}

// Looks through all members instead of stopping at the first match, so that a repeated tag is
// noticed. The returned view points into the document's text.
Expected<std::string_view> read_tag(Value object, std::string_view tag_key) {
  if (!object.is_object()) return unexpected(found(object, "an object"));
  std::optional<std::string_view> tag;
  for (auto [key, value] : object.members()) {
    if (key != tag_key) continue;
    if (tag) return unexpected(fmt::format("the tag \"{}\" is given twice", tag_key));
    if (!value.is_string()) {
      return unexpected(fmt::format("the tag \"{}\" is {}, not a string", tag_key, value.describe()));
    }
    tag = value.string();
  }
  if (!tag) return unexpected(fmt::format("the tag \"{}\" is missing", tag_key));
  return *tag;
}

}  // namespace pellora::wire::strict_json
