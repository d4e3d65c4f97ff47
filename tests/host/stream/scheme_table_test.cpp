// The built-in colour-scheme table: read strictly, ordered and coloured as promised, with every
// ANSI colour but black readable against its background; lookup falls back per mode.

#include <gtest/gtest.h>

#include <string>

#include "host/stream/query_colors.h"
#include "host/stream/scheme_defaults.h"
#include "host/stream/scheme_table.h"

namespace pellora::stream {
namespace {

// Checks the built-in colour schemes from their JSON text up to the view handed to a user
// interface. The text is read by strict readers into a table, lookups pick a scheme by id and mode
// with a default to fall back on, and the theme view combines both lookups with a list of options.
// One array of expected rows serves both the table test and the view test, so a scheme added,
// removed or moved must be changed there too.
struct Listed {
  const char* id;
  const char* name;
  const char* mode;
  const char* background;
  const char* foreground;
  const char* selection;
};

// Rows are compared by index, so their order is part of the check: the dark schemes come first,
// then the light ones.
constexpr Listed kListed[] = {
    {"campbell", "Campbell", "dark", "#0C0C0C", "#CCCCCC", "#FFFFFF80"},
    {"iterm2-dark-background", "iTerm2 Dark Background", "dark", "#000000", "#C7C7C7", "#C1DEFF80"},
    {"iterm2-default", "iTerm2 Default", "dark", "#000000", "#FFFFFF", "#C1DEFF80"},
    {"iterm2-pastel-dark-background", "iTerm2 Pastel Dark Background", "dark", "#000000",
     "#C7C7C7", "#454D96"},
    {"iterm2-smoooooth", "iTerm2 Smoooooth", "dark", "#15191F", "#DCDCDC", "#B3D7FF80"},
    {"iterm2-solarized-dark", "iTerm2 Solarized Dark", "dark", "#002B36", "#839496", "#073642"},
    {"iterm2-tango-dark", "iTerm2 Tango Dark", "dark", "#000000", "#FFFFFF", "#C1DEFF80"},
    {"iterm2-light-background", "iTerm2 Light Background", "light", "#FFFFFF", "#000000",
     "#C1DEFF"},
    {"one-half-light", "One Half Light", "light", "#FAFAFA", "#383A42", "#9CC1F0A0"},
    {"iterm2-solarized-light", "iTerm2 Solarized Light", "light", "#FDF6E3", "#5F747C", "#EEE8D5"},
    {"iterm2-tango-light", "iTerm2 Tango Light", "light", "#FFFFFF", "#000000", "#C1DEFF"},
};

std::string palette_of(const TerminalScheme& s) {
  // Each colour is followed by a space, the last one too, which is why the expected strings end in
  // one.
  std::string out;
  for (const auto& c : s.ansi.colors) out += c + " ";
  return out;
}

TEST(SchemeTable, BuiltInTableReadsStrictlyInOrderWithTheListedColours) {
  auto table = terminal_scheme_table_read(terminal_schemes_text());
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->default_dark_scheme_id, "iterm2-dark-background");
  EXPECT_EQ(table->default_light_scheme_id, "iterm2-light-background");
  // Fresh settings take the table's defaults.
  EXPECT_EQ(default_dark_scheme_id(), "iterm2-dark-background");
  EXPECT_EQ(default_light_scheme_id(), "iterm2-light-background");
  // Stops here on a different count, because the loop below uses one index for both lists.
  ASSERT_EQ(table->schemes.size(), std::size(kListed));
  for (std::size_t i = 0; i < std::size(kListed); ++i) {
    const auto& s = table->schemes[i];
    const auto& want = kListed[i];
    EXPECT_EQ(s.id, want.id);
    EXPECT_EQ(s.name, want.name);
    EXPECT_EQ(s.mode, want.mode);
    EXPECT_EQ(s.background, want.background) << s.id;
    EXPECT_EQ(s.foreground, want.foreground) << s.id;
    EXPECT_EQ(s.selection_background, want.selection) << s.id;
  }
  // The second argument asks for a dark scheme, and the lookup honours it before the id.
  const auto& dark = scheme_table_find("iterm2-dark-background", true);
  EXPECT_EQ(dark.cursor, "#C7C7C7");
  EXPECT_EQ(dark.cursor_accent, "#000000");
  EXPECT_EQ(palette_of(dark),
            "#000000 #C91B00 #00C200 #C7C400 #0F39FD #CA30C7 #00C5C7 #C7C7C7 #686868 #FF6E67 "
            "#5FFA68 #FFFC67 #6871FF #FF77FF #60FDFF #FFFFFF ");
  const auto& light = scheme_table_find("iterm2-light-background", false);
  EXPECT_EQ(light.cursor, "#000000");
  EXPECT_EQ(light.cursor_accent, "#FFFFFF");
  EXPECT_EQ(palette_of(light),
            "#000000 #C91B00 #00AB00 #9C9900 #0225C7 #CA30C7 #00A4A6 #595959 #686868 #FF5D55 "
            "#25AB2D #9C9927 #6871FF #FF28FF #20A5A6 #000000 ");
}

TEST(SchemeTable, EveryAnsiColourButBlackHasThreeToOneAgainstTheBackground) {
  for (const auto& s : scheme_table().schemes) {
    // A colour set against itself gives a ratio only if it can be read, so a bad background is
    // reported here and not once for each palette entry.
    ASSERT_TRUE(wcag_contrast_ratio(s.background, s.background)) << s.id;
    // Starts at 1 to skip black, which may be close to a dark background.
    for (std::size_t i = 1; i < kAnsiPaletteKeys.size(); ++i) {
      const auto ratio = wcag_contrast_ratio(s.ansi.colors[i], s.background);
      ASSERT_TRUE(ratio) << s.id << " " << kAnsiPaletteKeys[i];
      EXPECT_GE(*ratio, 3.0) << s.id << " " << kAnsiPaletteKeys[i] << " " << s.ansi.colors[i];
    }
  }
  // The ratio itself: white on black is 21:1, equal colours 1:1.
  EXPECT_NEAR(*wcag_contrast_ratio("#FFFFFF", "#000000"), 21.0, 1e-9);
  EXPECT_NEAR(*wcag_contrast_ratio("#777777", "#777777"), 1.0, 1e-9);
  // A colour name is not a hex value, so there is no ratio at all, which differs from a low one.
  EXPECT_FALSE(wcag_contrast_ratio("red", "#000000"));
}

TEST(SchemeTable, ReadersRefuseWhatTheFormDoesNotAllow) {
  std::string palette = "{";
  // The object is left open with a trailing comma, so that a test can append one more field before
  // closing it.
  for (const auto key : kAnsiPaletteKeys) palette += "\"" + std::string(key) + "\":\"#000000\",";
  // Drops the last comma and closes the object, giving the smallest palette the reader accepts.
  const std::string full = palette.substr(0, palette.size() - 1) + "}";
  ASSERT_TRUE(terminal_ansi_palette_read(full));

  auto extra = terminal_ansi_palette_read(palette + "\"dimBlack\":\"#000000\"}");
  ASSERT_FALSE(extra);
  // The message must name the refused field and also list allowed ones, which the look for
  // brightWhite checks.
  EXPECT_NE(extra.error().find("unknown field `dimBlack`"), std::string::npos) << extra.error();
  EXPECT_NE(extra.error().find("`brightWhite`"), std::string::npos) << extra.error();

  // "red" is already in the palette with another value. The reader reports the repeat instead of
  // letting the later value win.
  auto twice = terminal_ansi_palette_read(palette + "\"red\":\"#111111\"}");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate field `red`"), std::string::npos) << twice.error();

  const std::string scheme_head =
      R"({"id":"x","name":"X","mode":"dark","background":"#000000","foreground":"#FFFFFF",)"
      R"("cursor":"#FFFFFF","cursorAccent":"#000000","selectionBackground":"#FFFFFF80",)";
  // A scheme may carry an extra field such as "about", unlike a palette, where an unlisted key is
  // an error.
  auto with_about = terminal_scheme_read(scheme_head + R"("about":"notes","ansi":)" + full + "}");
  ASSERT_TRUE(with_about) << with_about.error();
  EXPECT_EQ(with_about->id, "x");
  // Cuts the trailing comma of the head and closes the object, so it is valid JSON that lacks just
  // the ansi field.
  auto missing = terminal_scheme_read(scheme_head.substr(0, scheme_head.size() - 1) + "}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `ansi`"), std::string::npos) << missing.error();
}

TEST(SchemeTable, LookupKeepsTheModeAndFallsBackToItsDefault) {
  struct Case {
    const char* id;
    bool dark;
    const char* found;
  } cases[] = {
      {"campbell", true, "campbell"},
      {"iterm2-light-background", true, "iterm2-dark-background"},
      {"Campbell", false, "iterm2-light-background"},
      {"", false, "iterm2-light-background"},
      {"nope", true, "iterm2-dark-background"},
      {"iterm2-solarized-light", false, "iterm2-solarized-light"},
  };
  // An id that exists in the other mode counts as not found: "iterm2-light-background" asked for
  // as dark gives the dark default. The colour query must resolve each id to the same scheme as
  // the table lookup.
  for (const auto& c : cases) {
    EXPECT_EQ(scheme_table_find(c.id, c.dark).id, c.found) << c.id;
    EXPECT_EQ(scheme_query_colors(c.id, c.dark).id, c.found) << c.id;
  }
  EXPECT_EQ(scheme_query_colors("iterm2-solarized-light", false).background, "#FDF6E3");
}

TEST(SchemeTable, ThemeViewResolvesTheStoredIdsAndListsEveryScheme) {
  // The first id is unknown, so the view must report the default actually used and not echo the
  // stored id.
  const auto view = terminal_theme_view("unknown-dark", "one-half-light", true);
  EXPECT_EQ(view["darkSchemeId"], "iterm2-dark-background");
  EXPECT_EQ(view["lightSchemeId"], "one-half-light");
  EXPECT_EQ(view["highContrast"], true);
  EXPECT_EQ(view["dark"]["id"], "iterm2-dark-background");
  EXPECT_EQ(view["light"]["background"], "#FAFAFA");
  // Joins the keys in iteration order, so the check covers the order of the fields as well as
  // their names.
  std::string keys;
  for (const auto& [key, value] : view["light"].items()) keys += key + " ";
  EXPECT_EQ(keys, "id name mode background foreground cursor cursorAccent selectionBackground ansi ");
  ASSERT_EQ(view["options"].size(), 11U);
  // The options follow the table order, whatever schemes are selected.
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(view["options"][i]["id"], kListed[i].id);
    EXPECT_EQ(view["options"][i]["mode"], kListed[i].mode);
  }
}

}  // namespace
}  // namespace pellora::stream
