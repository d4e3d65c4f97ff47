/*
 * Reads records from strictly parsed JSON and dumps JSON values as text. read_record picks the
 * object or array form and passes each value to the reader bound to its field, which may come back
 * here for a nested record. Errors gain a record name at each level on the way out, but only one
 * position. That position is found by walking the source text again, which a SourceScope makes
 * available for the current thread.
 */
#include "host/records/record_json.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace pellora::state {

std::string record_error(std::string_view name, std::string_view error) {
  // Added on every call, so a nested failure names the outer record first and the inner one after
  // it.
  return fmt::format("struct {}: {}", name, error);
}

namespace {

// The pointer is only compared, never followed. The text is a view, so the caller must keep it
// alive as long as the scope that set it.
thread_local const void* t_source_doc = nullptr;
thread_local std::string_view t_source_text;

constexpr std::string_view kAt = " at line ";

// Walks the lexical items of JSON text that already parsed (or parsed up to a failure): one item
// for each token of the document (brackets, keys, strings, numbers, literals); commas, colons and
// whitespace are passed over. `visit(offset, depth_after)` returns true to stop; the result is the
// offset it stopped at.
template <class Visit>
std::optional<std::size_t> walk_items(std::string_view text, Visit visit) {
  std::size_t i = 0;
  std::size_t depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    const std::size_t start = i;
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': case ',': case ':':
        ++i;
        continue;
      case '{': case '[':
        ++depth;
        ++i;
        break;
      case '}': case ']':
        // The visitor gets the depth after the bracket: an opening one counts itself, a closing
        // one no longer does. The test keeps a stray closing bracket from wrapping the unsigned
        // depth.
        if (depth > 0) --depth;
        ++i;
        break;
      case '"':
        // A backslash skips two characters, so an escaped quote does not end the string. In
        // cut-off text i may pass the end, which the loop conditions allow for.
        ++i;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        ++i;
        break;
      // A number or literal runs up to the next separator or closing bracket.
      default:
        while (i < text.size() && std::string_view(" \t\n\r,:]}").find(text[i]) == std::string_view::npos) ++i;
        break;
    }
    if (visit(start, depth)) return start;
  }
  return std::nullopt;
}

std::string line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{}{} column {}", kAt, line, offset - line_start + 1);
}

// Adds the position of `v` unless a nested record already told one.
std::string with_position(std::string error, sj::Value v) {
  if (error.find(kAt) == std::string::npos) error += position_of(v);
  return error;
}

Status<> read_object(sj::Value object, const RecordShape& shape) {
  const auto& fields = shape.fields;
  // One flag for each field tells a repeated key from a first one, and afterwards which required
  // keys never came.
  std::vector<bool> seen(fields.size(), false);
  for (auto [key, value] : object.members()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A key that matches no field runs through this loop without effect and is skipped, so
      // unknown keys are not an error.
      if (fields[i].key != key) continue;
      // Keys are items of their own, just before their values, so index() - 1 points at the
      // repeated key.
      if (seen[i]) {
        return unexpected(record_error(
            shape.name, fmt::format("the key \"{}\" is given twice{}", key,
                                    position_of(sj::Value(value.document(), value.index() - 1)))));
      }
      seen[i] = true;
      if (auto st = fields[i].read(value, fields[i].target); !st) {
        return unexpected(
            record_error(shape.name, fmt::format("\"{}\": {}", key, with_position(st.error(), value))));
      }
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == sj::Presence::Required) {
      // Told where the object ends, where the key was still not found.
      return unexpected(record_error(
          shape.name, fmt::format("the key \"{}\" is missing{}", fields[i].key,
                                  position_of(sj::Value(object.document(), object.next_index() - 1)))));
    }
  }
  return Ok{};
}

Status<> read_array(sj::Value array, const RecordShape& shape) {
  const auto& fields = shape.fields;
  // A minimum of 0 stands for all fields. Elements are matched by place alone, so only fields at
  // the end can be left out.
  const std::size_t min = shape.min_array_len == 0 ? fields.size() : shape.min_array_len;
  const std::size_t n = array.size();
  // The upper bound also keeps fields[i] in range in the loop below.
  if (n < min || n > fields.size()) {
    return unexpected(record_error(
        shape.name, fmt::format("invalid length {}, expected struct {} with {} elements{}", n,
                                shape.name, fields.size(),
                                position_of(sj::Value(array.document(), array.next_index() - 1)))));
  }
  std::size_t i = 0;
  for (sj::Value item : array.elements()) {
    if (auto st = fields[i].read(item, fields[i].target); !st) {
      return unexpected(record_error(
          shape.name,
          fmt::format("\"{}\" (element {}): {}", fields[i].key, i, with_position(st.error(), item))));
    }
    ++i;
  }
  return Ok{};
}

}  // namespace

Status<> read_record(sj::Value v, const RecordShape& shape) {
  if (v.is_object()) return read_object(v, shape);
  if (v.is_array()) return read_array(v, shape);
  return unexpected(record_error(
      shape.name, fmt::format("expected an object or an array, found {}{}", v.describe(), position_of(v))));
}

// Saves what was set before, so scopes can nest; they must end in the reverse order of their
// creation.
SourceScope::SourceScope(const sj::Document& doc, std::string_view text)
    : previous_doc_(t_source_doc), previous_text_(t_source_text) {
  t_source_doc = &doc;
  t_source_text = text;
}

SourceScope::~SourceScope() {
  t_source_doc = previous_doc_;
  t_source_text = previous_text_;
}

std::string position_of(sj::Value v) {
  // An index means something only in its own document, so a value from another one gets no
  // position instead of a wrong one.
  if (t_source_doc == nullptr || v.document() != t_source_doc) return {};
  std::size_t seen = 0;
  const std::size_t wanted = v.index();
  // The value's index is taken as the count of tokens before it. In {"a":1} the items are the
  // brace 0, the key 1, the number 2 and the closing brace 3. This walks the text from its start,
  // which is acceptable because it is done only for errors.
  auto offset = walk_items(t_source_text, [&](std::size_t, std::size_t) { return seen++ == wanted; });
  if (!offset) return {};
  return line_column(t_source_text, *offset);
}

Expected<sj::Document> parse_record_text(std::string_view text) {
  sj::ParseOptions options;
  options.max_depth = kRecordMaxDepth;
  auto doc = sj::parse(text, options);
  if (doc) return doc;
  std::string error = std::move(doc).error();
  // An error that already mentions a line is passed on as it is, so no message gets two positions.
  if (error.find("line") == std::string::npos) {
    // Too deep: tell where the first bracket past the limit opens.
    auto offset = walk_items(text, [](std::size_t, std::size_t depth) { return depth > kRecordMaxDepth; });
    if (offset) error += line_column(text, *offset);
  }
  return unexpected(std::move(error));
}

Expected<std::size_t> read_variant_name(sj::Value v, std::string_view type_name,
                                        const std::vector<std::string_view>& names) {
  if (!v.is_string()) {
    return unexpected(fmt::format("expected {} text, found {}", type_name, v.describe()));
  }
  const std::string_view s = v.string();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The match is exact, including case, and the index refers to the caller's list, whose order
    // therefore matters.
    if (names[i] == s) return i;
  }
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Joins the names as a phrase: two give "host" or "client", three give "a", "b" or "c".
    expected += fmt::format("{}\"{}\"", i == 0 ? "" : i + 1 == names.size() ? " or " : ", ", names[i]);
  }
  return unexpected(fmt::format("unknown variant \"{}\" of {}, expected {}", s, type_name, expected));
}

// Rebuilds the value level by level, recursing once for each nested array or object. Signed,
// unsigned and floating numbers keep their own kinds, so large integers do not lose digits by
// passing through double.
nlohmann::json to_generic(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, item] : v.items()) out[key] = to_generic(item);
      return out;
    }
    case nlohmann::ordered_json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v) out.push_back(to_generic(item));
      return out;
    }
    case nlohmann::ordered_json::value_t::string: return v.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean: return v.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: return v.get<std::int64_t>();
    case nlohmann::ordered_json::value_t::number_unsigned: return v.get<std::uint64_t>();
    case nlohmann::ordered_json::value_t::number_float: return v.get<double>();
    // Null ends up here, and so does any kind without a case above, such as binary.
    default: return nullptr;
  }
}

std::string dump_compact(const nlohmann::ordered_json& v) {
  // An indent of -1 keeps everything on one line. Text that is not ASCII is written as it is, and
  // replace puts U+FFFD for bad UTF-8 where strict handling would throw.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::ordered_json& v) {
  return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pellora::state
