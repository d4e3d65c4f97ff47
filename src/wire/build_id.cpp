#include "wire/build_id.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/exe_stamp.h"

namespace pellora::wire {

namespace {

// An unsigned decimal number with an optional leading "+"; none when empty, not digits or too large.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The leading numbers of a version: the runs between ".", "-" and "+", taken while they parse.
std::vector<std::uint64_t> version_numbers(std::string_view version) {
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = version.find_first_of(".-+", start);
    auto n = parse_decimal(version.substr(start, end == std::string_view::npos ? end : end - start));
    if (!n) break;
    numbers.push_back(*n);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return numbers;
}

// The time-stamp half of a stamp: the text before the first "-" as an unsigned 32-bit hexadecimal
// number, either letter case, an optional leading "+".
std::optional<std::uint32_t> stamp_time(std::string_view stamp) {
  std::string_view s = stamp.substr(0, stamp.find('-'));
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (v > (UINT32_MAX >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

}  // namespace

BuildId build_id_current(std::string_view version) {
  return BuildId{std::string(version), platform::exe_stamp()};
}

BuildOrder build_id_compare(const BuildId& first, const BuildId& second) {
  if (first == second) return BuildOrder::Undecided;
  const auto a = version_numbers(first.version);
  const auto b = version_numbers(second.version);
  if (a != b) return a > b ? BuildOrder::Newer : BuildOrder::Older;  // lexicographic; a prefix is smaller
  const auto ta = stamp_time(first.stamp);
  const auto tb = stamp_time(second.stamp);
  if (!ta || !tb || *ta == *tb) return BuildOrder::Undecided;
  return *ta > *tb ? BuildOrder::Newer : BuildOrder::Older;
}

void write_json(JsonWriter& w, const BuildId& v) {
  w.begin_object().field("version", v.version).field("stamp", v.stamp).end_object();
}

Status<> read_json(strict_json::Value v, BuildId& out) {
  return strict_json::read_fields(
      v, {strict_json::required("version", out.version), strict_json::required("stamp", out.stamp)});
}

}  // namespace pellora::wire
