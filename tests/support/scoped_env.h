#pragma once
// Variables of this test process put in place for a scope, the old values restored after.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellora::test_support {

class ScopedEnv {
 public:
  // Each name is set to its value, or unset where the value is none.
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      put(name, value);
    }
  }
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) : ScopedEnv({{name, value}}) {}
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace pellora::test_support
