#pragma once
// The small records the endpoint shares with its carriers.

#include <string>

namespace pellora::overlay {

// One relay connection as the relay watch shows it.
struct RelayState {
  enum Kind { connecting, connected, failed } kind = connecting;
  std::string url;
  std::string error;  // failed: the reason when there is one to show
  bool operator==(const RelayState&) const = default;
};

}  // namespace pellora::overlay
