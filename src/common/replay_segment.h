#pragma once
// The pieces replay is made of: a stretch of text with the grid the receiver must have while it
// applies it, and a byte range of a text with the grid it was written for.

#include <cstdint>
#include <string>

namespace pellora::stream {

// Devices receive it as {"cols", "rows", "data"}.
struct ReplaySegment {
  std::string text;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  friend bool operator==(const ReplaySegment&, const ReplaySegment&) = default;
};

// Byte positions in a text, end exclusive.
struct GridRun {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  friend bool operator==(const GridRun&, const GridRun&) = default;
};

}  // namespace pellora::stream
