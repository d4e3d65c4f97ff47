#pragma once
// The argument records of the desktop operations and their one strict decoding step.
//
// A record is a fixed list of camelCase keys, each required, optional (absent and null both mean
// "not given") or with a default. The arguments of a call are read from an object by key (unknown
// keys ignored) or from an array by position in the record's key order. A decoded record keeps the
// given keys' values, already checked against their types, so its readers cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/expected.h"

namespace pellora::sessions {

enum class ArgType : std::uint8_t {
  Text,
  U16,
  U64,
  Bool,
  TextList,
  Any,     // any JSON value
  Record,  // a nested record (ArgKey::nested)
};

enum class ArgNeed : std::uint8_t { Required, Optional, Defaulted };

struct ArgRecord;

struct ArgKey {
  std::string_view name;
  ArgType type = ArgType::Text;
  ArgNeed need = ArgNeed::Required;
  const ArgRecord* nested = nullptr;  // for ArgType::Record
  // The value a defaulted key takes when it is absent.
  nlohmann::json fallback = nullptr;
};

struct ArgRecord {
  std::string_view name;
  std::vector<ArgKey> keys;
};

// The records by name ("Folder", "Write", ...). The two tables' "Rename" records are told apart
// as "Rename" (projects) and "RenameSession"; both read as struct Rename in messages.
const ArgRecord* arg_record_named(std::string_view name);

// A decoded record: one JSON object holding every given key (defaults applied) by name.
class DesktopOpArgs {
 public:
  DesktopOpArgs() = default;
  explicit DesktopOpArgs(nlohmann::json values) : values_(std::move(values)) {}

  bool has(std::string_view key) const;
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::uint16_t u16(std::string_view key) const;
  std::optional<std::uint16_t> opt_u16(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  // The raw value of a key (null when not given).
  const nlohmann::json& value(std::string_view key) const;
  const nlohmann::json& values() const { return values_; }

 private:
  nlohmann::json values_ = nlohmann::json::object();
};

// Reads `args` as the record: null reads as an empty object. The error is the reader's message
// ("missing field `path`", "invalid type: string \"x\", expected struct Write", "invalid length 2,
// expected struct Folder with 3 elements", "invalid value: integer `65536`, expected u16", ...),
// without the operation's name.
Expected<DesktopOpArgs> read_arg_record(const ArgRecord& record, const nlohmann::json& args);

}  // namespace pellora::sessions
