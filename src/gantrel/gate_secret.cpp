#include "gantrel/gate_secret.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

namespace pellora::gantrel {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string take_gate_secret() {
  const std::string_view prefix = std::string_view(kGateSecretVariable);
  std::vector<char*> entries;
  std::string value;
  bool found = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.size() > prefix.size() && entry.substr(0, prefix.size()) == prefix && entry[prefix.size()] == '=') {
      if (!found) value = std::string(entry.substr(prefix.size() + 1));
      found = true;
      entries.push_back(*e);
    }
  }
  ::unsetenv(kGateSecretVariable);
  // The entries still point into the block the kernel laid out at exec (or into memory a setenv
  // made); either way their bytes are blanked so nothing reads them later.
  for (char* entry : entries) {
    std::size_t n = std::strlen(entry);
    volatile char* p = entry;
    for (std::size_t i = 0; i < n; ++i) p[i] = '\0';
  }
  std::size_t begin = 0;
  while (begin < value.size() && is_space(value[begin])) ++begin;
  std::size_t end = value.size();
  while (end > begin && is_space(value[end - 1])) --end;
  std::string trimmed = value.substr(begin, end - begin);
  volatile char* raw = value.data();
  for (std::size_t i = 0; i < value.size(); ++i) raw[i] = '\0';
  return trimmed;
}

}  // namespace pellora::gantrel
