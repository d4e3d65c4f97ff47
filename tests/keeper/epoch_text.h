#pragma once
// Readable grid epoch lists for test failure messages.

#include <string>
#include <vector>

#include "wire/control.h"

namespace pellora::keeper::test_support {

inline std::string epochs_text(const std::vector<wire::GridEpoch>& list) {
  std::string out = "[";
  for (const wire::GridEpoch& e : list) {
    if (out.size() > 1) out += ", ";
    out += "{" + std::to_string(e.offset) + ", " + std::to_string(e.cols) + "x" + std::to_string(e.rows) + "}";
  }
  return out + "]";
}

}  // namespace pellora::keeper::test_support
