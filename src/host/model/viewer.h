#pragma once
// Who looks at a session: a desktop window (by label) or a remote viewer (a paired device, by device
// id, or a connection by client id), each with the size it last reported, and the fold of their
// focus reports into the one focus state the program sees.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

namespace pellora::sessions {

struct ViewerKey {
  enum class Kind : std::uint8_t { Desktop = 0, Remote = 1 };
  Kind kind = Kind::Desktop;
  std::string id;

  static ViewerKey desktop(std::string label) { return {Kind::Desktop, std::move(label)}; }
  static ViewerKey remote(std::string id) { return {Kind::Remote, std::move(id)}; }

  // Desktop before Remote, then the ids bytewise (a prefix first).
  friend bool operator==(const ViewerKey&, const ViewerKey&) = default;
  friend bool operator<(const ViewerKey& a, const ViewerKey& b) {
    return std::tie(a.kind, a.id) < std::tie(b.kind, b.id);
  }
};

struct Viewport {
  std::chrono::steady_clock::time_point claimed_at{};
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool remote = false;
};

enum class FocusSent : std::uint8_t { None, In, Out };

struct FocusFold {
  std::map<ViewerKey, bool> focused;  // each viewer's last report: true for focus in
  std::uint32_t last_generation = 0;
  FocusSent last_sent = FocusSent::None;
};

}  // namespace pellora::sessions
