/*
 * Reads terminal colour schemes from JSON into records and answers lookups on them. A reader lists
 * slots, each a key with a function that stores its member, and read_members walks the object
 * against them; palette, scheme and table readers nest this way. The built-in table is parsed
 * once, on first use, and the default ids, the lookup and the theme record all draw on that single
 * copy. The contrast calculation stands apart and works on colour texts alone.
 */
#include "host/stream/scheme_table.h"

#include "host/stream/scheme_defaults.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "wire/strict_json.h"

namespace pellora::stream {

namespace sj = wire::strict_json;

namespace {

// One object's members read into named texts or sub-readers, each key exactly once.
struct Slot {
  std::string_view key;
  // Holds references to the record being filled, so a slot must not outlive that record.
  std::function<Status<>(sj::Value)> read;
  bool seen = false;
};

// Stops at the first problem. Unknown and duplicate keys and bad values are reported in the order
// of the text, missing keys only afterwards and in slot order. Members read before the problem
// have already been stored in the target.
Status<> read_members(sj::Value object, std::vector<Slot>& slots, bool refuse_unknown,
                      std::string_view expected) {
  if (!object.is_object()) {
    return unexpected(fmt::format("expected an object, found {}", object.describe()));
  }
  for (const auto& member : object.members()) {
    Slot* slot = nullptr;
    for (auto& s : slots) {
      if (s.key == member.key) slot = &s;
    }
    if (slot == nullptr) {
      if (refuse_unknown) {
        return unexpected(
            fmt::format("unknown field `{}`, expected one of {}", member.key, expected));
      }
      continue;
    }
    // Tested before the read, so a second value cannot overwrite the first.
    if (slot->seen) return unexpected(fmt::format("duplicate field `{}`", member.key));
    slot->seen = true;
    if (auto read = slot->read(member.value); !read) {
      // Each level puts its key in front, so the message spells out a path. A bad red in the
      // second scheme reads "`schemes`: scheme 1: `ansi`: `red`: ..." with scheme positions
      // counted from 0.
      return unexpected(fmt::format("`{}`: {}", member.key, read.error()));
    }
  }
  for (const auto& s : slots) {
    if (!s.seen) return unexpected(fmt::format("missing field `{}`", s.key));
  }
  return Ok{};
}

Slot text(std::string_view key, std::string& out) {
  return {key, [&out](sj::Value v) { return sj::read_string(v, out); }};
}

std::string palette_keys_listed() {
  std::string out;
  for (const auto key : kAnsiPaletteKeys) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", key);
  }
  return out;
}

Status<> read_palette(sj::Value v, TerminalAnsiPalette& out) {
  std::vector<Slot> slots;
  for (std::size_t i = 0; i < kAnsiPaletteKeys.size(); ++i) {
    // Slot i writes colour i, so the order of kAnsiPaletteKeys fixes the index of a colour, not
    // the order of keys in the text.
    slots.push_back(text(kAnsiPaletteKeys[i], out.colors[i]));
  }
  // Built on the first call and kept, since read_members takes it as a view.
  static const std::string expected = palette_keys_listed();
  return read_members(v, slots, true, expected);
}

Status<> read_scheme(sj::Value v, TerminalScheme& out) {
  std::vector<Slot> slots{text("id", out.id),
                          text("name", out.name),
                          text("mode", out.mode),
                          text("background", out.background),
                          text("foreground", out.foreground),
                          text("cursor", out.cursor),
                          text("cursorAccent", out.cursor_accent),
                          text("selectionBackground", out.selection_background),
                          {"ansi", [&out](sj::Value a) { return read_palette(a, out.ansi); }}};
  return read_members(v, slots, false, {});
}

Status<> read_table(sj::Value v, TerminalSchemeTable& out) {
  std::vector<Slot> slots{
      text("defaultDarkSchemeId", out.default_dark_scheme_id),
      text("defaultLightSchemeId", out.default_light_scheme_id),
      {"schemes", [&out](sj::Value list) -> Status<> {
         if (!list.is_array()) {
           return unexpected(fmt::format("expected an array, found {}", list.describe()));
         }
         std::size_t i = 0;
         for (sj::Value item : list.elements()) {
           TerminalScheme scheme;
           if (auto read = read_scheme(item, scheme); !read) {
             return unexpected(fmt::format("scheme {}: {}", i, read.error()));
           }
           // A scheme joins the list only after it has been read in full.
           out.schemes.push_back(std::move(scheme));
           ++i;
         }
         return Ok{};
       }}};
  return read_members(v, slots, false, {});
}

template <class T, class Reader>
Expected<T> read_text(std::string_view text, Reader reader) {
  auto doc = sj::parse(text);
  if (!doc) return unexpected(std::move(doc).error());
  // Filled in place by the reader; when that fails, the partly filled record is dropped and only
  // the error goes out.
  T out;
  if (auto read = reader(doc->root(), out); !read) return unexpected(std::move(read).error());
  return out;
}

// Ends the process when the built-in data breaks a rule the program relies on. Being noreturn, it
// lets scheme_table_find end without a return value.
[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

double channel_linear(unsigned value) {
  // Undoes the sRGB transfer curve for a channel of 0..255. Dark values lie on its straight part:
  // 10 gives about 0.0392 and is divided by 12.92, while 11 gives about 0.0431 and takes the power
  // branch. 0 maps to 0 and 255 to 1.
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

std::optional<double> relative_luminance(std::string_view color) {
  // Nine characters means an alpha pair follows; the loop below reads positions 1 to 6 and leaves
  // that pair alone.
  if ((color.size() != 7 && color.size() != 9) || color[0] != '#') return std::nullopt;
  unsigned rgb[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 2; ++k) {
      // Channel i has its two digits at 1 + 2i and 2 + 2i, high digit first: "#FF8000" gives 255,
      // 128 and 0.
      const char c = color[1 + 2 * i + k];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
      rgb[i] = rgb[i] * 16 + digit;
    }
  }
  // The weights add up to 1, so black gives 0 and white gives 1.
  return 0.2126 * channel_linear(rgb[0]) + 0.7152 * channel_linear(rgb[1]) +
         0.0722 * channel_linear(rgb[2]);
}

}  // namespace

Expected<TerminalAnsiPalette> terminal_ansi_palette_read(std::string_view text) {
  return read_text<TerminalAnsiPalette>(text, read_palette);
}

Expected<TerminalScheme> terminal_scheme_read(std::string_view text) {
  return read_text<TerminalScheme>(text, read_scheme);
}

Expected<TerminalSchemeTable> terminal_scheme_table_read(std::string_view text) {
  return read_text<TerminalSchemeTable>(text, read_table);
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output. The names are the ones read_scheme requires; a key renamed on one side only would
// stop the output from being read back.
nlohmann::ordered_json terminal_scheme_json(const TerminalScheme& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["mode"] = s.mode;
  o["background"] = s.background;
  o["foreground"] = s.foreground;
  o["cursor"] = s.cursor;
  o["cursorAccent"] = s.cursor_accent;
  o["selectionBackground"] = s.selection_background;
  nlohmann::ordered_json ansi = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < kAnsiPaletteKeys.size(); ++i) {
    ansi[std::string(kAnsiPaletteKeys[i])] = s.ansi.colors[i];
  }
  o["ansi"] = std::move(ansi);
  return o;
}

const TerminalSchemeTable& scheme_table() {
  // Initialisation of a function-local static runs once even when several threads arrive together.
  // The table then lives until the program exits, which is why the lookups can hand out references
  // into it.
  static const TerminalSchemeTable table = [] {
    auto read = terminal_scheme_table_read(terminal_schemes_text());
    if (!read) stop("terminal-schemes.json is a valid scheme table: " + read.error());
    return std::move(*read);
  }();
  return table;
}

const std::string& scheme_table_default_id(bool dark) {
  const auto& table = scheme_table();
  return dark ? table.default_dark_scheme_id : table.default_light_scheme_id;
}

std::string default_dark_scheme_id() { return scheme_table_default_id(true); }
std::string default_light_scheme_id() { return scheme_table_default_id(false); }

const TerminalScheme& scheme_table_find(std::string_view id, bool dark) {
  const auto& table = scheme_table();
  const std::string_view mode = dark ? "dark" : "light";
  for (const auto& s : table.schemes) {
    // Both must match: the id of a light scheme asked for in dark mode does not count as found and
    // leads to the dark default.
    if (s.id == id && s.mode == mode) return s;
  }
  const std::string& fallback = scheme_table_default_id(dark);
  for (const auto& s : table.schemes) {
    // The fallback compares the id alone. Loading does not check that the default ids name a
    // scheme, so a table that breaks this rule stops the process here, on the first lookup that
    // needs the default.
    if (s.id == fallback) return s;
  }
  stop("the scheme table holds its own defaults");
}

TerminalScheme terminal_scheme_clone(const TerminalScheme& scheme) { return scheme; }

nlohmann::ordered_json terminal_theme_view(std::string_view dark_id, std::string_view light_id,
                                           bool high_contrast) {
  const TerminalScheme dark = terminal_scheme_clone(scheme_table_find(dark_id, true));
  const TerminalScheme light = terminal_scheme_clone(scheme_table_find(light_id, false));
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // The id of the scheme found, not the one passed in, so it agrees with the full record below
  // even after a fallback.
  o["darkSchemeId"] = dark.id;
  o["lightSchemeId"] = light.id;
  o["highContrast"] = high_contrast;
  o["dark"] = terminal_scheme_json(dark);
  o["light"] = terminal_scheme_json(light);
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  // Lists the schemes of both modes; the mode in each entry tells them apart.
  for (const auto& s : scheme_table().schemes) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["id"] = s.id;
    entry["name"] = s.name;
    entry["mode"] = s.mode;
    options.push_back(std::move(entry));
  }
  o["options"] = std::move(options);
  return o;
}

std::optional<double> wcag_contrast_ratio(std::string_view a, std::string_view b) {
  const auto la = relative_luminance(a);
  const auto lb = relative_luminance(b);
  if (!la || !lb) return std::nullopt;
  // Sorting the two makes the order of the arguments irrelevant and keeps the ratio at 1 or more.
  // The added 0.05 keeps the divisor above zero: black and white give 1.05 / 0.05 = 21.
  const double hi = std::max(*la, *lb);
  const double lo = std::min(*la, *lb);
  return (hi + 0.05) / (lo + 0.05);
}

}  // namespace pellora::stream
