/*
 * Tests the patch that changes desktop preferences: its validation, its effect on stored
 * preferences, and its JSON form. A field left empty in a patch means "leave the stored value
 * alone", so validation passes an empty patch and applying one changes nothing. The split value is
 * opaque JSON, limited in size and nesting rather than in content. Reading a patch and validating
 * it are separate steps with errors of their own.
 */
#include "host/records/prefs_patch.h"

#include <gtest/gtest.h>

namespace pellora::state {
namespace {

nlohmann::json nested_arrays(std::size_t levels) {
  nlohmann::json v = 1;
  // Each round wraps the value in one more array, so nested_arrays(2) gives [[1]] and zero levels
  // give the bare number 1.
  for (std::size_t i = 0; i < levels; ++i) v = nlohmann::json::array({std::move(v)});
  return v;
}

TEST(DesktopPrefsPatch, Validate) {
  const std::string too_long(kSplitMaxBytes - 1, 'x');  // with its quotes: one byte too many
  // The two quotes around the dumped string bring it to exactly kSplitMaxBytes, the largest size
  // accepted.
  const std::string just_fits(kSplitMaxBytes - 2, 'x');
  struct Case {
    DesktopPrefsPatch patch;
    std::optional<std::string> error;
  };
  // The fields in a row are theme, zoom, tab shortcuts, sidebar collapse and split, in that order.
  // Zoom runs from 50 to 200 with both ends included. Nesting passes at 126 levels and fails at
  // 127, and a string that is not valid UTF-8 gets the same message as one that is too large.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"dark", {}, {}, {}, {}}, std::nullopt},
      {{"light", {}, {}, {}, {}}, std::nullopt},
      {{"system", {}, {}, {}, {}}, std::nullopt},
      {{"Dark", {}, {}, {}, {}}, "Dark is not a theme"},
      {{"", {}, {}, {}, {}}, " is not a theme"},
      {{{}, 50, {}, {}, {}}, std::nullopt},
      {{{}, 200, {}, {}, {}}, std::nullopt},
      {{{}, 49, {}, {}, {}}, "49% is not a zoom"},
      {{{}, 201, {}, {}, {}}, "201% is not a zoom"},
      {{{}, 0, {}, {}, {}}, "0% is not a zoom"},
      // The checks run in order: the theme's failure comes first.
      {{"blue", 10, {}, {}, {}}, "blue is not a theme"},
      {{{}, 10, {}, {}, nested_arrays(200)}, "10% is not a zoom"},
      {{{}, {}, true, false, nlohmann::json::object()}, std::nullopt},
      {{{}, {}, {}, {}, nlohmann::json(just_fits)}, std::nullopt},
      {{{}, {}, {}, {}, nlohmann::json(too_long)}, "the split tabs are too large to keep"},
      {{{}, {}, {}, {}, nested_arrays(126)}, std::nullopt},
      {{{}, {}, {}, {}, nested_arrays(127)}, "the split tabs are too large to keep"},
      {{{}, {}, {}, {}, nlohmann::json(std::string("\xff", 1))}, "the split tabs are too large to keep"},
  };
  for (const Case& c : cases) {
    // The message is cut to 80 characters because the split rows print very long texts.
    EXPECT_EQ(desktop_prefs_patch_validate(c.patch), c.error) << compact_text(c.patch).substr(0, 80);
  }
}

TEST(DesktopPrefsPatch, ApplyReplacesOnlyWhatThePatchCarries) {
  DesktopPrefs stored;
  stored.theme = "dark";
  stored.zoom = 120;
  stored.tab_shortcuts = true;
  stored.split = nlohmann::json{{"a", 1}};
  stored.migrated = true;

  struct Case {
    DesktopPrefsPatch patch;
    DesktopPrefs expected;
  };
  // The expected values start as copies of the stored ones, so comparing whole records also
  // catches a field changed by mistake.
  DesktopPrefs zoomed = stored;
  zoomed.zoom = 90;
  DesktopPrefs all = stored;
  all.theme = "light";
  all.zoom = 150;
  all.tab_shortcuts = false;
  all.sidebar_auto_collapse = true;
  all.split = nlohmann::json::array({1, 2});
  const Case cases[] = {
      {{}, stored},
      {{{}, 90, {}, {}, {}}, zoomed},
      {{"light", 150, false, true, nlohmann::json::array({1, 2})}, all},
  };
  for (const Case& c : cases) {
    DesktopPrefs prefs = stored;
    desktop_prefs_patch_apply(c.patch, prefs);
    EXPECT_EQ(prefs, c.expected) << compact_text(c.patch);
    EXPECT_TRUE(prefs.migrated);
  }
  // Applying a patch to fresh preferences must not mark them as migrated, and a field the patch
  // lacks stays empty.
  DesktopPrefs fresh;
  desktop_prefs_patch_apply({"system", {}, {}, {}, {}}, fresh);
  EXPECT_FALSE(fresh.migrated);
  EXPECT_EQ(fresh.theme, "system");
  EXPECT_FALSE(fresh.zoom);
}

TEST(DesktopPrefsPatch, ReadsItsKeysAndSkipsOthers) {
  // The text carries "migrated", which is not a key of the patch: it is skipped here and does not
  // come back in the written text below.
  auto r = read_record_text<DesktopPrefsPatch>(
      R"({"theme":"dark","zoom":110,"tabShortcuts":true,"migrated":true,"split":{"b":1,"a":[2]}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->theme, "dark");
  EXPECT_EQ(r->zoom, 110);
  EXPECT_EQ(r->tab_shortcuts, true);
  EXPECT_FALSE(r->sidebar_auto_collapse);
  ASSERT_TRUE(r->split);
  EXPECT_EQ(dump_compact(*r->split), R"({"a":[2],"b":1})");  // the opaque value keeps sorted keys
  EXPECT_EQ(compact_text(*r), R"({"theme":"dark","zoom":110,"tabShortcuts":true,"split":{"a":[2],"b":1}})");

  auto null_split = read_record_text<DesktopPrefsPatch>(R"({"split":null})");
  ASSERT_TRUE(null_split);
  EXPECT_FALSE(null_split->split);
  // The reader itself refuses 70000, before the range check of 50 to 200 comes into play.
  auto bad_zoom = read_record_text<DesktopPrefsPatch>(R"({"zoom":70000})");
  ASSERT_FALSE(bad_zoom);
  EXPECT_NE(bad_zoom.error().find("\"zoom\""), std::string::npos) << bad_zoom.error();
  auto twice = read_record_text<DesktopPrefsPatch>(R"({"theme":"dark","theme":"light"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("given twice"), std::string::npos);
}

TEST(DesktopPrefsPatch, NestingDepth) {
  EXPECT_EQ(json_nesting_depth(1), 0u);
  EXPECT_EQ(json_nesting_depth(nlohmann::json::array()), 1u);
  // Two objects and one array on the longest path give 3; the number inside adds no level.
  EXPECT_EQ(json_nesting_depth(nlohmann::json{{"a", {{"b", nlohmann::json::array({1})}}}}), 3u);
  // The depth is still counted exactly far beyond the 126 levels that validation lets through.
  EXPECT_EQ(json_nesting_depth(nested_arrays(5000)), 5000u);
}

}  // namespace
}  // namespace pellora::state
