#pragma once
// A compact JSON writer that appends to a byte buffer: no spaces, keys in the order written.
//
// Records take part by providing `void write_json(JsonWriter&, const T&)`, found by argument-dependent
// lookup; `value()` writes the built-in types (booleans, strings, integers, floats, optionals as null,
// vectors and arrays as JSON arrays, pairs as two-element arrays) and hands everything else to it.

#include "wire/value_traits.h"
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pellora::wire {

class JsonWriter {
 public:
  explicit JsonWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // Writes the key of the next member (and the comma before it when needed).
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& boolean(bool v);
  // Text that is not well-formed UTF-8 has each bad byte replaced by U+FFFD, so the output is
  // always valid JSON.
  JsonWriter& string(std::string_view v);
  JsonWriter& number(std::uint64_t v);
  JsonWriter& number(std::int64_t v);
  // A non-finite number is written as null; an integral one keeps a ".0".
  JsonWriter& number(double v);
  // Any JSON value; object keys come out sorted.
  JsonWriter& any(const nlohmann::json& v);
  // Any JSON value with its object keys in the order they were inserted.
  JsonWriter& ordered(const nlohmann::ordered_json& v);

  template <class T>
  JsonWriter& value(const T& v);

  template <class T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }
  void append(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    out_.insert(out_.end(), p, p + s.size());
  }

  std::vector<std::uint8_t>& out_;
  bool need_comma_ = false;
};


template <class T>
JsonWriter& JsonWriter::value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return boolean(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return string(std::string_view(v));
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return number(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return number(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return number(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return any(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? value(*v) : null();
  } else if constexpr (detail::IsVector<T>::value || detail::IsStdArray<T>::value) {
    begin_array();
    for (const auto& item : v) value(item);
    return end_array();
  } else if constexpr (detail::IsPair<T>::value) {
    begin_array();
    value(v.first);
    value(v.second);
    return end_array();
  } else {
    write_json(*this, v);
    return *this;
  }
}

// The compact JSON text of a record.
template <class T>
std::string to_json_text(const T& v) {
  std::vector<std::uint8_t> out;
  out.reserve(128);
  JsonWriter w(out);
  w.value(v);
  return std::string(out.begin(), out.end());
}

}  // namespace pellora::wire
