/*
 * Holds the table of argument records, decodes JSON arguments against one of them and gives typed
 * access to the result. read_arg_record walks the record's keys, from an object or an array, and
 * stops at the first error; nested records go through the same walk. The outcome is a new object
 * with only the record's own keys, wrapped in DesktopOpArgs. Its getters do not report errors: a
 * key that is missing or of another kind reads as an empty value, zero, false or nullopt. The
 * record table is built on first use and stays unchanged after that, so pointers to its records
 * can be kept.
 */
#include "host/desktop/desktop_op_args.h"

#include <limits>
#include <map>

#include <fmt/format.h>

namespace pellora::sessions {

namespace {

using json = nlohmann::json;

constexpr ArgNeed kReq = ArgNeed::Required;
constexpr ArgNeed kOpt = ArgNeed::Optional;

// Leaves the fallback null, so a Defaulted key needs its fallback set afterwards, as build_records
// does for "urls".
ArgKey key(std::string_view name, ArgType type, ArgNeed need = kReq,
           const ArgRecord* nested = nullptr) {
  return ArgKey{name, type, need, nested, nullptr};
}

// The two nested records are objects of their own because keys refer to them by pointer; they have
// to outlive the record table.
const ArgRecord kLauncherDraft{"LauncherDraft",
                               {key("id", ArgType::Text, kOpt), key("name", ArgType::Text),
                                key("command", ArgType::Text), key("shellId", ArgType::Text)}};
const ArgRecord kPrefsPatch{"DesktopPrefsPatch",
                            {key("theme", ArgType::Text, kOpt), key("zoom", ArgType::U16, kOpt),
                             key("tabShortcuts", ArgType::Bool, kOpt),
                             key("sidebarAutoCollapse", ArgType::Bool, kOpt),
                             key("split", ArgType::Any, kOpt)}};

std::map<std::string_view, ArgRecord> build_records() {
  using T = ArgType;
  std::map<std::string_view, ArgRecord> m;
  // emplace keeps the first record under an id, so a second one added with the same id would be
  // dropped without notice.
  auto add = [&m](std::string_view id, std::string_view name, std::vector<ArgKey> keys) {
    m.emplace(id, ArgRecord{name, std::move(keys)});
  };
  // Projects.
  add("Folder", "Folder", {key("path", T::Text), key("cols", T::U16), key("rows", T::U16)});
  add("Open", "Open", {key("projectId", T::Text), key("cols", T::U16), key("rows", T::U16)});
  add("ProjectId", "ProjectId", {key("projectId", T::Text)});
  add("Rename", "Rename", {key("projectId", T::Text), key("name", T::Text)});
  add("Persistent", "Persistent", {key("projectId", T::Text), key("persistent", T::Bool)});
  add("Order", "Order", {key("projectIds", T::TextList)});
  // Sessions.
  add("Create", "Create",
      {key("projectId", T::Text), key("shellId", T::Text, kOpt), key("cols", T::U16),
       key("rows", T::U16)});
  add("AtPath", "AtPath", {key("path", T::Text), key("cols", T::U16), key("rows", T::U16)});
  add("SessionId", "SessionId", {key("sessionId", T::Text)});
  add("RenameSession", "Rename", {key("sessionId", T::Text), key("title", T::Text)});
  add("Reorder", "Reorder", {key("projectId", T::Text), key("sessionIds", T::TextList)});
  add("Write", "Write",
      {key("sessionId", T::Text), key("data", T::Text), key("cols", T::U16, kOpt),
       key("rows", T::U16, kOpt), key("paste", T::Bool, kOpt)});
  add("Resize", "Resize",
      {key("sessionId", T::Text), key("cols", T::U16), key("rows", T::U16),
       key("claim", T::Bool)});
  add("Attach", "Attach",
      {key("sessionId", T::Text), key("cols", T::U16), key("rows", T::U16), key("claim", T::Bool),
       key("fromOffset", T::U64, kOpt), key("fromStream", T::Text, kOpt)});
  add("SelectShell", "SelectShell", {key("sessionId", T::Text, kOpt), key("shellId", T::Text)});
  add("Active", "Active", {key("sessionId", T::Text, kOpt)});
  add("Paths", "Paths", {key("paths", T::TextList)});
  add("Message", "Message", {key("message", T::Text)});
  // Settings and network.
  add("Enabled", "Enabled", {key("enabled", T::Bool)});
  add("Threshold", "Threshold", {key("thresholdMs", T::U64)});
  add("ShellId", "ShellId", {key("shellId", T::Text)});
  add("Theme", "Theme",
      {key("darkSchemeId", T::Text), key("lightSchemeId", T::Text), key("highContrast", T::Bool)});
  add("Launcher", "Launcher", {key("launcher", T::Record, kReq, &kLauncherDraft)});
  add("LauncherId", "LauncherId", {key("launcherId", T::Text)});
  add("Prefs", "Prefs", {key("prefs", T::Record, kReq, &kPrefsPatch)});
  {
    // With an empty list as the fallback, readers of "urls" find an array even when the caller
    // sent none or null.
    ArgKey urls = key("urls", T::TextList, ArgNeed::Defaulted);
    urls.fallback = json::array();
    add("CustomRelays", "CustomRelays", {urls, key("token", T::Text, kOpt)});
  }
  add("DeviceId", "DeviceId", {key("deviceId", T::Text)});
  add("Reload", "Reload", {key("deviceId", T::Text, kOpt)});
  // The bridging record itself is checked by the device bridges' own reader.
  add("Bridging", "Bridging", {key("deviceId", T::Text), key("bridging", T::Any)});
  add("Notice", "Notice",
      {key("noticeId", T::Text), key("sessionId", T::Text), key("projectId", T::Text),
       key("title", T::Text), key("body", T::Text)});
  // Host operations.
  add("OpenIn", "OpenIn", {key("sessionId", T::Text), key("app", T::Text)});
  return m;
}

const std::map<std::string_view, ArgRecord>& records() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const auto m = build_records();
  return m;
}

// How the reader names a value it did not expect.
std::string unexpected_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string:
      return fmt::format("string {}", v.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "a value";
  }
}

std::string expected_text(const ArgKey& k) {
  switch (k.type) {
    case ArgType::Text:
      return "a string";
    case ArgType::U16:
      return "u16";
    case ArgType::U64:
      return "u64";
    case ArgType::Bool:
      return "a boolean";
    case ArgType::TextList:
      return "a sequence";
    case ArgType::Record:
      return fmt::format("struct {}", k.nested->name);
    case ArgType::Any:
      return "any value";
  }
  return "a value";
}

// For the number 5 where text is due this gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}

// Declared ahead because the two readers call each other: a record reads its keys, and a key of
// type Record reads a record.
Expected<json> read_record_value(const ArgRecord& record, const json& args);

// Returns the checked value or an error that does not name the key. Null is not treated as "not
// given" here; take_key has settled that for optional and defaulted keys before the call.
Expected<json> read_key_value(const ArgKey& k, const json& v) {
  switch (k.type) {
    case ArgType::Text:
      if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
      return v;
    case ArgType::Bool:
      if (!v.is_boolean()) return unexpected(invalid_type(v, "a boolean"));
      return v;
    case ArgType::U16:
    case ArgType::U64: {
      const std::string expected = expected_text(k);
      const std::uint64_t max = k.type == ArgType::U16 ? std::numeric_limits<std::uint16_t>::max()
                                                       : std::numeric_limits<std::uint64_t>::max();
      // A number of the right kind but too large is an "invalid value", not an "invalid type". For
      // a U16 key 65535 passes, while 70000 gives "invalid value: integer `70000`, expected u16".
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > max) {
          return unexpected(fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected));
        }
        return v;
      }
      if (v.is_number_integer()) {
        // A signed value here is negative (non-negative integers parse as unsigned).
        if (v.get<std::int64_t>() < 0) {
          return unexpected(fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected));
        }
        // Stored again as unsigned because the number getters of DesktopOpArgs accept only that
        // kind and would read a signed value as not given.
        return json(v.get<std::uint64_t>());
      }
      return unexpected(invalid_type(v, expected));
    }
    case ArgType::TextList: {
      if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
      // One item that is not a string refuses the whole list. DesktopOpArgs::texts relies on this,
      // since it converts the items without a check of its own.
      for (const auto& item : v) {
        if (!item.is_string()) return unexpected(invalid_type(item, "a string"));
      }
      return v;
    }
    case ArgType::Record:
      return read_record_value(*k.nested, v);
    case ArgType::Any:
      // Reached only for a given value; null stands for "not given" and a required key needs one.
      if (v.is_null()) return unexpected(invalid_type(v, "a value"));
      return v;
  }
  return v;
}

// Stores one key read from `v` (present in the input) into `out`.
Status<> take_key(const ArgKey& k, const json& v, json& out) {
  // Null for an optional key leaves it out of the result, and for a defaulted key stores the
  // fallback. Null for a required key goes on to the type check and fails there, for example with
  // "invalid type: null, expected a string".
  if (v.is_null() && k.need != ArgNeed::Required) {
    if (k.need == ArgNeed::Defaulted) out[std::string(k.name)] = k.fallback;
    return Ok{};
  }
  auto read = read_key_value(k, v);
  if (!read) return unexpected(read.error());
  out[std::string(k.name)] = std::move(*read);
  return Ok{};
}

// Keys are visited in the record's order, not the input's, so with several mistakes the error is
// about the earliest key in the record.
Expected<json> read_record_value(const ArgRecord& record, const json& args) {
  json out = json::object();
  if (args.is_object()) {
    for (const auto& k : record.keys) {
      // Looking up the record's keys, rather than looping over the input, is what lets unknown
      // input keys fall away unnoticed.
      auto it = args.find(std::string(k.name));
      if (it == args.end()) {
        if (k.need == ArgNeed::Required) {
          return unexpected(fmt::format("missing field `{}`", k.name));
        }
        if (k.need == ArgNeed::Defaulted) out[std::string(k.name)] = k.fallback;
        continue;
      }
      if (auto taken = take_key(k, *it, out); !taken) return unexpected(taken.error());
    }
    return out;
  }
  if (args.is_array()) {
    const std::size_t n = args.size();
    // Surplus elements have no key to belong to, so a longer array is refused before any element
    // is read.
    if (n > record.keys.size()) {
      return unexpected(fmt::format("invalid length {}, expected fewer elements in array", n));
    }
    for (std::size_t i = 0; i < record.keys.size(); ++i) {
      const auto& k = record.keys[i];
      // By position, only defaulted keys may be left off the end; an optional one must be sent as
      // null. An empty array for CustomRelays gives "urls" its fallback, then stops at "token"
      // with "invalid length 0, expected struct CustomRelays with 2 elements".
      if (i >= n) {
        if (k.need == ArgNeed::Defaulted) {
          out[std::string(k.name)] = k.fallback;
          continue;
        }
        return unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", n,
                                      record.name, record.keys.size()));
      }
      if (auto taken = take_key(k, args[i], out); !taken) return unexpected(taken.error());
    }
    return out;
  }
  // Anything that is neither object nor array ends here, including a nested record given as null.
  return unexpected(invalid_type(args, fmt::format("struct {}", record.name)));
}

// value() returns a reference, so the null it gives for a missing key has to live beyond the call.
const json& null_value() {
  static const json null = nullptr;
  return null;
}

}  // namespace

// Null when no record has this name. Otherwise the pointer stays valid for the rest of the
// program.
const ArgRecord* arg_record_named(std::string_view name) {
  auto it = records().find(name);
  return it == records().end() ? nullptr : &it->second;
}

Expected<DesktopOpArgs> read_arg_record(const ArgRecord& record, const nlohmann::json& args) {
  // Null stands for "no arguments" at the top level only. A record without required keys, such as
  // Active, then decodes to an empty result; other records report their first missing field.
  auto values = read_record_value(record, args.is_null() ? json::object() : args);
  if (!values) return unexpected(values.error());
  return DesktopOpArgs(std::move(*values));
}

bool DesktopOpArgs::has(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it != values_.end() && !it->is_null();
}

// The reference points into this object, or to the shared null for a missing key, so it must not
// be kept longer than the arguments.
const nlohmann::json& DesktopOpArgs::value(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it == values_.end() ? null_value() : *it;
}

// An absent key and an empty string look the same here; opt_text tells them apart. The reference
// is good for as long as these arguments live.
const std::string& DesktopOpArgs::text(std::string_view key) const {
  static const std::string empty;
  const auto& v = value(key);
  return v.is_string() ? v.get_ref<const std::string&>() : empty;
}

std::optional<std::string> DesktopOpArgs::opt_text(std::string_view key) const {
  const auto& v = value(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Zero may mean either a given 0 or no value; callers that need the difference use opt_u16.
std::uint16_t DesktopOpArgs::u16(std::string_view key) const { return opt_u16(key).value_or(0); }

std::optional<std::uint16_t> DesktopOpArgs::opt_u16(std::string_view key) const {
  const auto& v = value(key);
  if (!v.is_number_unsigned()) return std::nullopt;
  // The cast keeps the low 16 bits, so this getter is for keys declared U16: a U64 key holding
  // 65537 would come back as 1.
  return static_cast<std::uint16_t>(v.get<std::uint64_t>());
}

std::uint64_t DesktopOpArgs::u64(std::string_view key) const { return opt_u64(key).value_or(0); }

std::optional<std::uint64_t> DesktopOpArgs::opt_u64(std::string_view key) const {
  const auto& v = value(key);
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

// Reads "not given" as false; opt_flag keeps the third state.
bool DesktopOpArgs::flag(std::string_view key) const { return opt_flag(key).value_or(false); }

std::optional<bool> DesktopOpArgs::opt_flag(std::string_view key) const {
  const auto& v = value(key);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// A missing key gives an empty list. The conversion of an item throws if it is not a string, so
// only keys declared TextList should be read this way.
std::vector<std::string> DesktopOpArgs::texts(std::string_view key) const {
  std::vector<std::string> out;
  const auto& v = value(key);
  if (!v.is_array()) return out;
  for (const auto& item : v) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace pellora::sessions
