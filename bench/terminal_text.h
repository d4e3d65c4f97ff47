#pragma once
// Terminal-like output for the benchmarks that move session output: ASCII lines with colour escapes
// and a multi-byte character, cut to the size asked for.

#include <cstddef>
#include <string>

namespace pellora::bench {

inline std::string terminal_text(std::size_t size) {
  static const std::string line =
      "\x1b[32m[42/317]\x1b[0m Building CXX object src/wire/strict_json.cpp.o \xE2\x9C\x93 ok\r\n";
  std::string out;
  while (out.size() + line.size() <= size) out += line;
  out.append(size - out.size(), 'x');
  return out;
}

}  // namespace pellora::bench
