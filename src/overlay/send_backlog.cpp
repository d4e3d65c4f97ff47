/*
 * Keeps a running cost and the moment it first passed the bound; the caller supplies the time, so
 * no clock is read here.
 */
#include "overlay/send_backlog.h"

namespace pellora::overlay {

void SendBacklog::add(std::size_t cost, time_point now) {
  bytes_ += cost;
  if (over() && !over_since_) over_since_ = now;
}

void SendBacklog::remove(std::size_t cost) {
  // Clamped at zero, since the unsigned count would otherwise wrap.
  bytes_ = cost > bytes_ ? 0 : bytes_ - cost;
  if (!over()) over_since_.reset();
}

std::optional<SendBacklog::time_point> SendBacklog::deadline() const {
  if (!over_since_) return std::nullopt;
  return *over_since_ + limits_.grace;
}

bool SendBacklog::overdue(time_point now) const {
  auto d = deadline();
  return d && now >= *d;
}

}  // namespace pellora::overlay
