/*
 * Turns calls into compact JSON text appended to a byte vector that the caller owns. Values pass
 * through separate(), which puts a comma before them unless they come first in their container or
 * follow a key. One flag is enough, with no stack of open containers, because a closed container
 * is itself a finished value, so its next sibling needs a comma. Callers pair the begin and end
 * calls and write a key before a member's value.
 */
#include "wire/json_writer.h"

#include <cmath>
#include <cstring>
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
  // The key's own comma comes from string(); clearing the flag afterwards keeps another from
  // landing between the colon and the value.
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
  // Room for the worst case (every byte written as \u00XX), filled through a pointer and cut to
  // what was written: output is a hot path, and many small inserts cost more than one resize.
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  const std::size_t n = v.size();
  const std::size_t base = out_.size();
  // A control byte can grow to six bytes, the other cases take fewer per input byte, and the
  // quotes take two: three input bytes get room for 20.
  out_.resize(base + n * 6 + 2);
  std::uint8_t* w = out_.data() + base;
  *w++ = '"';
  std::size_t i = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(w, s.data(), s.size());
    w += s.size();
  };
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      *w++ = c;
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(p + i, n - i);
      if (len != 0) {
        std::memcpy(w, p + i, len);
        w += len;
        i += len;
        continue;
      }
      // The three bytes of U+FFFD. Skipping a single input byte lets the next one be tried as the
      // start of a sequence.
      put("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    switch (c) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case '\b': put("\\b"); break;
      case '\f': put("\\f"); break;
      case '\n': put("\\n"); break;
      case '\r': put("\\r"); break;
      case '\t': put("\\t"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(std::string_view(esc, 6));
      }
    }
    ++i;
  }
  *w++ = '"';
  out_.resize(static_cast<std::size_t>(w - out_.data()));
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
  // null() calls separate() itself, so this return has to come first; otherwise two commas would
  // be written.
  if (!std::isfinite(v)) return null();
  separate();
  std::string text = fmt::format("{}", v);
  // 3.0 formats as 3 and gets its ".0" back, while 1e+20 already reads as a float.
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

JsonWriter& JsonWriter::ordered(const nlohmann::ordered_json& v) {
  separate();
  append(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return *this;
}

}  // namespace pellora::wire
