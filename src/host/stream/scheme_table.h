#pragma once
// The built-in table of terminal colour schemes ("terminal-schemes.json", carried in the program):
// its records and strict reader, the one-time load, lookup by id and mode with the mode's default
// as fallback, and the `terminalTheme` record windows and devices colour their terminals with.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/expected.h"

namespace pellora::stream {

// The 16 ANSI colours, in the order of kAnsiPaletteKeys.
struct TerminalAnsiPalette {
  std::array<std::string, 16> colors;
};

inline constexpr std::array<std::string_view, 16> kAnsiPaletteKeys = {
    "black",       "red",         "green",        "yellow",      "blue",       "magenta",
    "cyan",        "white",       "brightBlack",  "brightRed",   "brightGreen", "brightYellow",
    "brightBlue",  "brightMagenta", "brightCyan", "brightWhite"};

struct TerminalScheme {
  std::string id;
  std::string name;
  std::string mode;  // "dark" or "light"
  std::string background;
  std::string foreground;
  std::string cursor;
  std::string cursor_accent;
  std::string selection_background;
  TerminalAnsiPalette ansi;
};

struct TerminalSchemeTable {
  std::string default_dark_scheme_id;
  std::string default_light_scheme_id;
  std::vector<TerminalScheme> schemes;
};

// Strict readers: every key required ("missing field `k`"), none twice ("duplicate field `k`");
// unknown keys are skipped in a scheme and the table and refused in a palette ("unknown field
// `k`, expected one of ...").
Expected<TerminalAnsiPalette> terminal_ansi_palette_read(std::string_view text);
Expected<TerminalScheme> terminal_scheme_read(std::string_view text);
Expected<TerminalSchemeTable> terminal_scheme_table_read(std::string_view text);

// The JSON forms, keys in declaration order.
nlohmann::ordered_json terminal_scheme_json(const TerminalScheme& scheme);

// The program's own table text, as built in.
std::string_view terminal_schemes_text();

// The built-in table, parsed on first use (a table that does not read stops the process).
const TerminalSchemeTable& scheme_table();

// The scheme with this id and mode; else the mode's default (an unknown or empty id, or the id of a
// scheme of the other mode).
const TerminalScheme& scheme_table_find(std::string_view id, bool dark);

// The table's default id for dark or light mode.
const std::string& scheme_table_default_id(bool dark);

// A field-by-field copy.
TerminalScheme terminal_scheme_clone(const TerminalScheme& scheme);

// The `terminalTheme` record: the stored ids resolved for their modes, the high-contrast switch,
// both schemes in full and the picker's options in table order.
nlohmann::ordered_json terminal_theme_view(std::string_view dark_id, std::string_view light_id,
                                           bool high_contrast);

// The WCAG 2 contrast ratio of two "#RRGGBB" colours (an alpha pair is ignored); none for a text of
// another form.
std::optional<double> wcag_contrast_ratio(std::string_view a, std::string_view b);

}  // namespace pellora::stream
