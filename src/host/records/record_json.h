#pragma once
// The shared machinery of the JSON records that the host writes and reads.
//
// Writing: every record gives `nlohmann::ordered_json to_ordered_json(const T&)` with its keys in
// declaration order and its omission rules applied; `compact_text`, `pretty_text` and `to_value`
// turn that into compact text, two-space indented text, or a generic value whose keys are sorted.
// Dumping never fails: text that is not UTF-8 has its bad bytes replaced.
//
// Reading: every record gives `Status<> read_json(strict_json::Value, T&)`, built on `read_record`,
// which reads the record from an object (unknown keys skipped, repeated keys refused, the first
// missing required key named) or from an array of its values in declaration order. Errors begin with
// "struct <Name>: " so that a nested failure tells which record it was in.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/expected.h"
#include "wire/strict_json.h"

namespace pellora::state {

namespace sj = ::pellora::wire::strict_json;

// Records nest at most this many levels in the files and messages the host reads.
inline constexpr std::size_t kRecordMaxDepth = 128;

// How a record reads: its name for errors, its fields in declaration order, and how many leading
// fields an array form must hold at least (the rest may be left out and keep their defaults).
struct RecordShape {
  std::string_view name;
  std::vector<sj::Field> fields;
  std::size_t min_array_len = 0;  // 0: every field
};

// Reads an object or an array into the fields of the shape.
Status<> read_record(sj::Value v, const RecordShape& shape);

// Prefixes an error with the record's name, unless it already names a record first.
std::string record_error(std::string_view name, std::string_view error);

// Reads a string that must be one of `names`; returns its index.
Expected<std::size_t> read_variant_name(sj::Value v, std::string_view type_name,
                                        const std::vector<std::string_view>& names);

// A sorted generic value with the same content (object keys then sort bytewise).
nlohmann::json to_generic(const nlohmann::ordered_json& v);

std::string dump_compact(const nlohmann::ordered_json& v);
std::string dump_pretty(const nlohmann::ordered_json& v);
std::string dump_compact(const nlohmann::json& v);

template <class T>
std::string compact_text(const T& record) {
  return dump_compact(to_ordered_json(record));
}

template <class T>
std::string pretty_text(const T& record) {
  return dump_pretty(to_ordered_json(record));
}

template <class T>
nlohmann::json to_value(const T& record) {
  return to_generic(to_ordered_json(record));
}

// While it lives, errors of records read from `doc` tell the line and column in `text`.
class SourceScope {
 public:
  SourceScope(const sj::Document& doc, std::string_view text);
  ~SourceScope();
  SourceScope(const SourceScope&) = delete;
  SourceScope& operator=(const SourceScope&) = delete;

 private:
  const void* previous_doc_;
  std::string_view previous_text_;
};

// " at line L column C" for the value (or key, or closing bracket) token, when its text is known
// through a SourceScope; else empty.
std::string position_of(sj::Value v);

// Parses with the records' rules: one JSON value and nothing after it, at most 128 levels deep.
// An error tells the line and column where the text went wrong.
Expected<sj::Document> parse_record_text(std::string_view text);

// Reads one record from text with the strict rules: one JSON value and nothing after it, at most
// 128 levels deep, duplicates refused, integer ranges checked. Errors name the record, the key,
// the line and the column.
template <class T>
Expected<T> read_record_text(std::string_view text) {
  auto doc = parse_record_text(text);
  if (!doc) return unexpected(std::move(doc).error());
  SourceScope scope(*doc, text);
  T out{};
  if (auto st = sj::read_value(doc->root(), out); !st) return unexpected(std::move(st).error());
  return out;
}

// Reads one record from a generic value already parsed (for example as part of a larger message);
// the same rules apply.
template <class T>
Expected<T> read_record_value(const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return unexpected(std::string("the value could not be written as JSON: ") + e.what());
  }
  return read_record_text<T>(text);
}

// A vector of records as an ordered JSON array.
template <class T>
nlohmann::ordered_json ordered_array(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_ordered_json(item));
  return out;
}

}  // namespace pellora::state
