#include "wire/json_writer.h"

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wire/utf8.h"

namespace pellora::wire {

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  string(name);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  append("null");
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  separate();
  append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
  separate();
  out_.reserve(out_.size() + v.size() + 2);
  out_.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  const std::size_t n = v.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&](std::size_t end) { out_.insert(out_.end(), p + run, p + end); };
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(p + i, n - i);
      if (len != 0) {
        i += len;
        continue;
      }
      flush(i);
      append("\xEF\xBF\xBD");
      run = ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': append("\\\""); break;
      case '\\': append("\\\\"); break;
      case '\b': append("\\b"); break;
      case '\f': append("\\f"); break;
      case '\n': append("\\n"); break;
      case '\r': append("\\r"); break;
      case '\t': append("\\t"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        append(std::string_view(esc, 6));
      }
    }
    run = ++i;
  }
  flush(n);
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t v) {
  separate();
  const fmt::format_int text(v);
  append(std::string_view(text.data(), text.size()));
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t v) {
  separate();
  const fmt::format_int text(v);
  append(std::string_view(text.data(), text.size()));
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  if (!std::isfinite(v)) return null();
  separate();
  std::string text = fmt::format("{}", v);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  append(text);
  return *this;
}

JsonWriter& JsonWriter::any(const nlohmann::json& v) {
  separate();
  // Invalid UTF-8 inside strings is replaced rather than thrown about.
  append(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return *this;
}

}  // namespace pellora::wire
