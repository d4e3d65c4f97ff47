#pragma once
// What carries the records of one overlay connection: a direct TCP connection or a route through
// a relay. Records arrive in order; the first failure ends the carrier for good.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::overlay {

class Carrier {
 public:
  using OnRecord = std::function<void(std::vector<std::uint8_t>)>;
  using OnClosed = std::function<void(std::string)>;
  virtual ~Carrier() = default;

  // Starts delivering records; `on_closed` is called once, with the reason, when the carrier ends.
  virtual void start(OnRecord on_record, OnClosed on_closed) = 0;
  // Queues one record (at most 65535 bytes).
  virtual void send_record(std::vector<std::uint8_t> record) = 0;
  // "direct" or "relay".
  virtual std::string_view kind() const = 0;
  virtual void close() = 0;
};

inline constexpr std::size_t kMaxRecord = 65535;

}  // namespace pellora::overlay
