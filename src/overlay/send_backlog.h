#pragma once
// What a carrier holds for its peer and the rule for a peer that stops reading: past the bound
// without a break for the grace, the peer is cut off. A burst that goes past the bound and drains
// within the grace costs nothing; the count starts over each time the backlog falls back.
//
// The bound sits well above what a peer that reads can make a node queue: a connection's data is
// held to the multiplexer's credit (256 KiB a stream, 4 MiB a connection), and control frames are
// small. Only a peer that makes the node answer without reading the answers (a PING flood) gets
// there.

#include <chrono>
#include <cstddef>
#include <optional>

namespace pellora::overlay {

struct BacklogLimits {
  std::size_t bound = 8 * 1024 * 1024;
  std::chrono::steady_clock::duration grace = std::chrono::seconds(5);
};

// What a queued record costs beyond its bytes (its vector and its queue slot), so that a flood of
// tiny records counts for the memory it takes.
inline constexpr std::size_t kQueuedRecordCost = 64;

inline constexpr std::size_t queued_cost(std::size_t record_size) { return record_size + kQueuedRecordCost; }

class SendBacklog {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit SendBacklog(BacklogLimits limits = {}) : limits_(limits) {}

  void add(std::size_t cost, time_point now);
  void remove(std::size_t cost);

  std::size_t bytes() const { return bytes_; }
  bool over() const { return bytes_ > limits_.bound; }
  // When the peer is cut off if the backlog stays past the bound; empty while it is within.
  std::optional<time_point> deadline() const;
  bool overdue(time_point now) const;
  const BacklogLimits& limits() const { return limits_; }

 private:
  BacklogLimits limits_;
  std::size_t bytes_ = 0;
  std::optional<time_point> over_since_;
};

}  // namespace pellora::overlay
