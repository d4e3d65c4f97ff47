#pragma once
// A reader of the SSH wire encoding (big-endian integers, length-prefixed strings).

#include <cstdint>
#include <optional>
#include <string_view>

namespace pellora::gantrel {

class SshWireReader {
 public:
  explicit SshWireReader(std::string_view bytes) : rest_(bytes) {}

  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<std::string_view> string();
  std::string_view consumed_from(std::string_view whole) const {
    return whole.substr(0, whole.size() - rest_.size());
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace pellora::gantrel
