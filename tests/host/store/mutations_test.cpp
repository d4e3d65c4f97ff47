// The state mutations on real files: what each one changes, what it refuses, and whether it wrote
// the file (every durable save gives the file a new inode).
#include "host/store/state_mutations.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/core/host_core.h"
#include "host/store/save_rollback.h"
#include "mutations_fixture.h"

namespace pellora::state::mutations_test {
namespace {

// Runs the state mutations against a real file in a temporary folder and judges each by its result
// text, the state left in memory and whether the file got a new inode. Most checks sit in a table:
// one loop gives each case a fresh store, applies its setup, saves, takes the inode, runs the
// step, then reloads the file and compares it with memory. The setup has to be saved before the
// inode is taken, or a write by the step could not be told from a write of the setup. Separate
// tests cover failing saves, rollback of named parts, the login shell and two threads sharing one
// store.
std::string outcome(const Status<>& r) { return r ? "ok" : "error: " + r.error(); }
std::string outcome(const Expected<bool>& r) { return r ? (*r ? "true" : "false") : "error: " + r.error(); }
std::string outcome(const Expected<Launcher>& r) { return r ? "ok" : "error: " + r.error(); }

// Takes the path before the name, although the struct holds the name first, so that cases can
// leave the name out. With id "a" and path "/srv/work-a" the project is named "P".
Project project(std::string id, std::string path, std::string name = "P") {
  return Project{std::move(id), std::move(name), std::move(path), true, std::nullopt, false};
}

// Keeps the stored order, so a comparison with an id list checks positions as well as membership.
std::vector<std::string> project_ids(const StoredState& s) {
  std::vector<std::string> ids;
  for (const auto& p : s.projects) ids.push_back(p.id);
  return ids;
}

// Builds valid JSON of an exact depth: 3 levels give "[[[]]]". The cases use it to stand on both
// sides of the depth limit for the split.
std::string nested_arrays(int levels) { return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']'); }

// A preferences change, field by field.
struct Patch {
  // A field no setter touched stays absent, which the store takes as "leave this one alone".
  DesktopPrefsPatch p;
  Patch& theme(std::string v) { p.theme = std::move(v); return *this; }
  Patch& zoom(std::uint16_t v) { p.zoom = v; return *this; }
  Patch& sidebar_auto_collapse(bool v) { p.sidebar_auto_collapse = v; return *this; }
  // Parsing throws on malformed text, so the argument must be valid JSON.
  Patch& split(const std::string& json_text) { p.split = nlohmann::json::parse(json_text); return *this; }
  // Lets a chain such as Patch().theme("dark").zoom(120) be passed straight to the store
  // functions. The reference points into the temporary, which lives until the end of the full
  // expression and so outlasts the call.
  operator const DesktopPrefsPatch&() const { return p; }
};

// The preferences expected after a migration with an empty patch and after a reset of everything:
// defaults, but with the mark that blocks a later migration.
DesktopPrefs migrated_only() {
  DesktopPrefs prefs;
  prefs.migrated = true;
  return prefs;
}

using Ids = std::vector<std::string>;
// Written out instead of computed with push_grant_digest, so a change of the stored form, even of
// its letter case, fails the first case although store and helper still agree.
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256 of "abc"

// One row of the table. The setup may use the store's functions or edit the state directly, since
// the loop saves it before the step runs.
struct Case {
  std::string name;
  std::function<void(StateStore&)> given;  // applied and saved before the step
  std::function<std::string(StateStore&)> step;
  std::string outcome;  // "ok", "true", "false" or "error: <text>"
  // True when the step must replace the file. False asks for more than an untouched file: the
  // state in memory must also equal the one before the step.
  bool writes;
  // May be null when the outcome, the inode and the reload already say enough.
  std::function<void(const StoredState& before, const StoredState& after)> check;
};

void nothing(StateStore&) {}
// Passes an empty order both times. A saved project that the order leaves out is put at the end,
// so the result is a, then b.
void with_projects_a_b(StateStore& s) {
  ASSERT_TRUE(store_upsert_project(s, project("a", "/srv/work-a"), {}));
  ASSERT_TRUE(store_upsert_project(s, project("b", "/srv/work-b"), {}));
}
// Fills the device list directly, without a save of its own. The first device has a push grant and
// the second has none, which gives the grant cases both starting points.
void with_device(StateStore& s) {
  StoredDevice d;
  d.entry.id = "d1";
  d.entry.name = "Phone";
  d.public_key = "pk";
  d.push_token = "token";
  d.push_grant = "grant-1";
  s.state.devices.push_back(d);
  d.entry.id = "d2";
  // The second device reuses the same variable. Without this reset it would inherit "grant-1", and
  // the case that sets an absent grant on d2 would become a real change.
  d.push_grant.reset();
  s.state.devices.push_back(d);
}
// Moves values in several parts of the state away from their defaults, such as port 1234 against
// 47831 and shell "zsh" against the fixture's "fish". A reset that misses its scope or reaches
// beyond it then shows up in the comparison.
void with_everything_changed(StateStore& s) {
  s.state.settings.port = 1234;
  s.state.settings.default_shell_id = "zsh";
  s.state.settings.sync_debug = true;
  s.state.desktop_prefs.theme = "light";
  s.state.desktop_prefs.zoom = 150;
  s.state.window_geometry = WindowGeometry{10, 20, 900, 700, true};
  // Launchers belong to no reset scope, so this one has to survive even a reset of everything.
  s.state.launchers.push_back(Launcher{"launcher-x", "L", "make", "bash"});
}

// Each row gets its own store in the loop, so rows do not depend on one another and can be added
// or moved freely.
std::vector<Case> edge_cases() {
  // The lambdas capture this by value because they are called after the function has returned; a
  // reference would dangle.
  const WindowGeometry g{10, 20, 900, 700, false};
  return {
      // ---- refused push grants
      {"a refused grant is kept as its digest", nothing,
       [](StateStore& s) {
         auto r = outcome(store_refuse_push_grant(s, "abc"));
         // The lookup takes the grant itself, not its digest, although only the digest is stored.
         EXPECT_TRUE(store_push_grant_refused(s, "abc"));
         // A grant that differs in one letter must not be taken for the refused one.
         EXPECT_FALSE(store_push_grant_refused(s, "abd"));
         return r;
       },
       "ok", true, [](const StoredState&, const StoredState& after) {
         // The whole list is compared, so the plain text "abc" cannot have been stored beside its
         // digest.
         EXPECT_EQ(after.network.refused_push_grants, Ids{kAbcDigest});
       }},
      {"refusing the same grant twice stores one digest and saves once",
       [](StateStore& s) { ASSERT_TRUE(store_refuse_push_grant(s, "abc")); },
       [](StateStore& s) { return outcome(store_refuse_push_grant(s, "abc")); }, "ok", false,
       [](const StoredState&, const StoredState& after) {
         // The second call reports success but finds the digest already there, so the list keeps
         // one entry and the inode stays the same.
         EXPECT_EQ(after.network.refused_push_grants, Ids{kAbcDigest});
       }},
      {"a 51st distinct grant drops the oldest digest",
       [](StateStore& s) {
         // Fills the list to its limit of 50 with grant-0 to grant-49, which makes the step's
         // grant-50 the 51st.
         for (int i = 0; i < 50; ++i) ASSERT_TRUE(store_refuse_push_grant(s, fmt::format("grant-{}", i)));
       },
       [](StateStore& s) { return outcome(store_refuse_push_grant(s, "grant-50")); }, "ok", true,
       [](const StoredState&, const StoredState& after) {
         const auto& d = after.network.refused_push_grants;
         ASSERT_EQ(d.size(), 50u);
         // grant-0 was the oldest and is gone, so grant-1 has moved to the front.
         EXPECT_EQ(d.front(), push_grant_digest("grant-1"));
         EXPECT_EQ(d.back(), push_grant_digest("grant-50"));
       }},
      // ---- a device's push grant
      {"a push grant for an unknown device changes nothing", with_device,
       [](StateStore& s) { return outcome(store_set_device_push(s, "nobody", std::string("g"))); }, "false", false,
       nullptr},
      {"the device's own grant again changes nothing", with_device,
       [](StateStore& s) { return outcome(store_set_device_push(s, "d1", std::string("grant-1"))); }, "true", false,
       nullptr},
      {"an absent grant on a device without one changes nothing", with_device,
       [](StateStore& s) { return outcome(store_set_device_push(s, "d2", std::nullopt)); }, "true", false, nullptr},
      {"a new grant changes only the device's pushGrant", with_device,
       [](StateStore& s) { return outcome(store_set_device_push(s, "d1", std::string("grant-2"))); }, "true", true,
       [](const StoredState& before, const StoredState& after) {
         // Changing one field in a copy of the earlier state and comparing the whole makes the
         // check cover the fields that must stay as they were, such as the push token.
         StoredState expected = before;
         expected.devices[0].push_grant = "grant-2";
         EXPECT_EQ(after, expected);
       }},
      {"no grant clears the device's grant", with_device,
       [](StateStore& s) { return outcome(store_set_device_push(s, "d1", std::nullopt)); }, "true", true,
       [](const StoredState&, const StoredState& after) { EXPECT_FALSE(after.devices[0].push_grant); }},
      // ---- projects
      {"a folder that differs only by a trailing / is refused", with_projects_a_b,
       [](StateStore& s) { return outcome(store_upsert_project(s, project("c", "/srv/work-a/"), {"c"})); },
       "error: A project already exists for this folder.", false, nullptr},
      {"a folder that differs only by several trailing / is refused", with_projects_a_b,
       [](StateStore& s) { return outcome(store_upsert_project(s, project("c", "/srv/work-a//"), {"c"})); },
       "error: A project already exists for this folder.", false, nullptr},
      {"a folder that differs only in letter case is accepted", with_projects_a_b,
       [](StateStore& s) { return outcome(store_upsert_project(s, project("c", "/srv/Work-A"), {"a", "b", "c"})); },
       "ok", true,
       [](const StoredState&, const StoredState& after) {
         // The folder check is case-sensitive: "/srv/Work-A" and "/srv/work-a" count as two
         // folders.
         EXPECT_EQ(project_ids(after), (Ids{"a", "b", "c"}));
         EXPECT_EQ(after.projects[2].path, "/srv/Work-A");
       }},
      {"the root folder is a folder like any other",
       [](StateStore& s) { ASSERT_TRUE(store_upsert_project(s, project("r", "/"), {"r"})); },
       [](StateStore& s) { return outcome(store_upsert_project(s, project("c", "//"), {"c"})); },
       "error: A project already exists for this folder.", false, nullptr},
      {"an existing id with the same folder is replaced in place", with_projects_a_b,
       [](StateStore& s) {
         // The folder matches only the project being replaced, so it is no duplicate. The trailing
         // slash is ignored for the comparison alone.
         return outcome(store_upsert_project(s, project("a", "/srv/work-a/", "Renamed"), {"a", "b"}));
       },
       "ok", true,
       [](const StoredState&, const StoredState& after) {
         EXPECT_EQ(project_ids(after), (Ids{"a", "b"}));
         EXPECT_EQ(after.projects[0].name, "Renamed");
         // The path is stored as it was given, slash included, not in the shortened form used to
         // compare folders.
         EXPECT_EQ(after.projects[0].path, "/srv/work-a/");
       }},
      {"a new project goes where the order puts it", with_projects_a_b,
       [](StateStore& s) { return outcome(store_upsert_project(s, project("c", "/srv/work-c"), {"c", "t", "a"})); },
       "ok", true,
       [](const StoredState&, const StoredState& after) {
         // The order c, t, a names no saved project t, so t gets no entry here, and b, which the
         // order left out, follows at the end.
         EXPECT_EQ(project_ids(after), (Ids{"c", "a", "b"}));
         // Unlike the project list, the order keeps the unknown id t in its place and gains the
         // missing b.
         EXPECT_EQ(after.project_order, (Ids{"c", "t", "a", "b"}));
       }},
      {"reordering b, a", with_projects_a_b,
       [](StateStore& s) { return outcome(store_reorder_projects(s, {"b", "a"})); }, "ok", true,
       [](const StoredState&, const StoredState& after) {
         // A reorder has to move the projects themselves as well as the list of ids; the two are
         // checked separately.
         EXPECT_EQ(project_ids(after), (Ids{"b", "a"}));
         EXPECT_EQ(after.project_order, (Ids{"b", "a"}));
       }},
      {"an order missing a saved project is refused", with_projects_a_b,
       [](StateStore& s) { return outcome(store_reorder_projects(s, {"b"})); },
       "error: Project order does not match the saved projects.", false, nullptr},
      {"an order repeating a project is refused", with_projects_a_b,
       [](StateStore& s) { return outcome(store_reorder_projects(s, {"a", "a", "b"})); },
       "error: Project order repeats a project.", false, nullptr},
      {"an order may name a project that is not saved", with_projects_a_b,
       [](StateStore& s) { return outcome(store_reorder_projects(s, {"b", "t", "a"})); }, "ok", true,
       [](const StoredState&, const StoredState& after) {
         EXPECT_EQ(project_ids(after), (Ids{"b", "a"}));
         // An id without a saved project is kept in the order. Only a missing or repeated saved
         // project makes a reorder fail.
         EXPECT_EQ(after.project_order, (Ids{"b", "t", "a"}));
       }},
      // ---- desktop preferences
      {"a patch that changes nothing writes nothing",
       [](StateStore& s) { ASSERT_TRUE(store_apply_desktop_prefs(s, Patch().theme("dark").zoom(120))); },
       [](StateStore& s) { return outcome(store_apply_desktop_prefs(s, Patch().theme("dark"))); }, "false", false,
       nullptr},
      {"an empty patch writes nothing", nothing,
       [](StateStore& s) { return outcome(store_apply_desktop_prefs(s, Patch())); }, "false", false, nullptr},
      {"a split equal as a JSON value writes nothing",
       [](StateStore& s) {
         // The step sends the same object with its keys the other way round. Comparing the text
         // would see a change, comparing the JSON values does not.
         ASSERT_TRUE(store_apply_desktop_prefs(s, Patch().split(R"({"b":1,"a":[1,2.5]})")));
       },
       [](StateStore& s) {
         return outcome(store_apply_desktop_prefs(s, Patch().split(R"({"a":[1,2.5],"b":1})")));
       },
       "false", false, nullptr},
      {"a patch that changes a field is stored", nothing,
       [](StateStore& s) {
         return outcome(store_apply_desktop_prefs(s, Patch().theme("light").sidebar_auto_collapse(true)));
       },
       "true", true,
       [](const StoredState&, const StoredState& after) {
         EXPECT_EQ(after.desktop_prefs.theme, "light");
         EXPECT_EQ(after.desktop_prefs.sidebar_auto_collapse, true);
         // An ordinary patch does not set the mark, so a first migration remains possible
         // afterwards.
         EXPECT_FALSE(after.desktop_prefs.migrated);
       }},
      {"theme blue is refused", nothing,
       [](StateStore& s) { return outcome(store_apply_desktop_prefs(s, Patch().theme("blue"))); },
       "error: blue is not a theme", false, nullptr},
      {"zoom 49 is refused", nothing,
       [](StateStore& s) { return outcome(store_apply_desktop_prefs(s, Patch().theme("dark").zoom(49))); },
       "error: 49% is not a zoom", false, nullptr},
      {"zoom 201 is refused", nothing,
       [](StateStore& s) { return outcome(store_apply_desktop_prefs(s, Patch().zoom(201))); },
       "error: 201% is not a zoom", false, nullptr},
      {"a split 127 levels deep is refused", nothing,
       [](StateStore& s) {
         // One level more than the deepest split that is kept. The pair of cases pins the limit
         // between 126 and 127.
         return outcome(store_apply_desktop_prefs(s, Patch().split(nested_arrays(127))));
       },
       "error: the split tabs are too large to keep", false, nullptr},
      {"a split 126 levels deep is kept", nothing,
       [](StateStore& s) {
         return outcome(store_apply_desktop_prefs(s, Patch().split(nested_arrays(126))));
       },
       "true", true, nullptr},
      {"a first migration marks the preferences even without a change", nothing,
       [](StateStore& s) { return outcome(store_migrate_desktop_prefs(s, Patch())); }, "true", true,
       [](const StoredState&, const StoredState& after) {
         // The patch was empty, so the mark is the one difference from the defaults, and it alone
         // is reason enough to write.
         EXPECT_EQ(after.desktop_prefs, migrated_only());
       }},
      {"a second migration ignores its patch",
       [](StateStore& s) { ASSERT_TRUE(store_migrate_desktop_prefs(s, Patch().theme("dark"))); },
       [](StateStore& s) { return outcome(store_migrate_desktop_prefs(s, Patch().theme("light"))); }, "false", false,
       [](const StoredState&, const StoredState& after) { EXPECT_EQ(after.desktop_prefs.theme, "dark"); }},
      {"a migration with a bad patch is refused and stays possible", nothing,
       [](StateStore& s) { return outcome(store_migrate_desktop_prefs(s, Patch().zoom(10))); },
       "error: 10% is not a zoom", false,
       [](const StoredState&, const StoredState& after) { EXPECT_FALSE(after.desktop_prefs.migrated); }},
      {"after a reset of the preferences a migration does nothing",
       [](StateStore& s) { ASSERT_TRUE(store_reset(s, ResetScope::prefs)); },
       [](StateStore& s) { return outcome(store_migrate_desktop_prefs(s, Patch().theme("light"))); }, "false", false,
       nullptr},
      {"after a reset of everything a migration does nothing",
       [](StateStore& s) { ASSERT_TRUE(store_reset(s, ResetScope::all)); },
       [](StateStore& s) { return outcome(store_migrate_desktop_prefs(s, Patch().theme("light"))); }, "false", false,
       nullptr},
      // ---- window geometry
      {"a geometry is stored", nothing, [g](StateStore& s) { return outcome(store_set_window_geometry(s, g)); },
       "ok", true, [g](const StoredState&, const StoredState& after) { EXPECT_EQ(after.window_geometry, g); }},
      {"the stored geometry again writes nothing", [g](StateStore& s) { ASSERT_TRUE(store_set_window_geometry(s, g)); },
       [g](StateStore& s) { return outcome(store_set_window_geometry(s, g)); }, "ok", false, nullptr},
      {"-0 equals 0 as a number",
       [](StateStore& s) { ASSERT_TRUE(store_set_window_geometry(s, WindowGeometry{0, 0, 800, 600, false})); },
       [](StateStore& s) { return outcome(store_set_window_geometry(s, WindowGeometry{-0.0, 0, 800, 600, false})); },
       "ok", false, nullptr},
      {"no geometry when there is none writes nothing", nothing,
       [](StateStore& s) { return outcome(store_set_window_geometry(s, std::nullopt)); }, "ok", false, nullptr},
      {"no geometry clears the stored one", [g](StateStore& s) { ASSERT_TRUE(store_set_window_geometry(s, g)); },
       [](StateStore& s) { return outcome(store_set_window_geometry(s, std::nullopt)); }, "ok", true,
       [](const StoredState&, const StoredState& after) { EXPECT_FALSE(after.window_geometry); }},
      {"a NaN geometry is refused", [g](StateStore& s) { ASSERT_TRUE(store_set_window_geometry(s, g)); },
       [](StateStore& s) {
         // The setup stored a valid geometry, so this also shows that a refused one does not
         // replace or clear it. NaN is unequal even to itself, so a test for "unchanged" could
         // never catch it.
         return outcome(store_set_window_geometry(s, WindowGeometry{std::nan(""), 0, 800, 600, false}));
       },
       "error: the window geometry is not a finite number", false, nullptr},
      {"an infinite height is refused", nothing,
       [](StateStore& s) {
         // JSON has no number for infinity, so it must be refused before the file is touched.
         return outcome(store_set_window_geometry(
             s, WindowGeometry{0, 0, 800, std::numeric_limits<double>::infinity(), false}));
       },
       "error: the window geometry is not a finite number", false, nullptr},
      // ---- resets
      {"a reset of the geometry clears only the geometry", with_everything_changed,
       [](StateStore& s) { return outcome(store_reset(s, ResetScope::geometry)); }, "ok", true,
       [](const StoredState& before, const StoredState& after) {
         StoredState expected = before;
         expected.window_geometry.reset();
         EXPECT_EQ(after, expected);
       }},
      {"a reset of the settings restores the 18 defaults only", with_everything_changed,
       [](StateStore& s) { return outcome(store_reset(s, ResetScope::settings)); }, "ok", true,
       [](const StoredState& before, const StoredState& after) {
         StoredState expected = before;
         // The defaults are not constants: the shell id comes from the login shell source, which
         // the fixture has set to "fish".
         expected.settings = settings_default();
         EXPECT_EQ(after, expected);
         // The setup had put "zsh" here, so "fish" shows that the login shell was asked again.
         EXPECT_EQ(after.settings.default_shell_id, "fish");
       }},
      {"a reset of everything", with_everything_changed,
       [](StateStore& s) { return outcome(store_reset(s, ResetScope::all)); }, "ok", true,
       [](const StoredState& before, const StoredState& after) {
         EXPECT_EQ(after.settings, settings_default());
         // The mark is set by the reset, not carried over: the setup never set it. Without it a
         // later migration would bring old preferences back.
         EXPECT_EQ(after.desktop_prefs, migrated_only());
         EXPECT_FALSE(after.window_geometry);
         EXPECT_EQ(after.launchers, before.launchers);
       }},
      {"a reset writes even when nothing changes", nothing,
       [](StateStore& s) { return outcome(store_reset(s, ResetScope::geometry)); }, "ok", true, nullptr},
      // ---- launchers
      {"a launcher without an id gets a new one and goes last",
       [](StateStore& s) { ASSERT_TRUE(store_save_launcher(s, Launcher{"", "First", "ls", "bash"})); },
       [](StateStore& s) {
         // An empty id asks for a new launcher. An id that is filled in must belong to a saved
         // one.
         auto saved = store_save_launcher(s, Launcher{"", "Build", "make -j4", "zsh"});
         if (saved) {
           // The id is "launcher-" and a version 4 UUID: the third group starts with 4 and the
           // fourth with 8, 9, a or b.
           EXPECT_TRUE(std::regex_match(
               saved->id, std::regex("launcher-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
               << saved->id;
           // The caller gets back the launcher as it was stored, new id included, and it stands
           // last.
           EXPECT_EQ(s.state.launchers.back(), (Launcher{saved->id, "Build", "make -j4", "zsh"}));
         }
         return outcome(saved);
       },
       "ok", true,
       [](const StoredState&, const StoredState& after) {
         // Stops the check here if an entry is missing, since the lines below index both.
         ASSERT_EQ(after.launchers.size(), 2u);
         EXPECT_EQ(after.launchers[0].name, "First");
         EXPECT_NE(after.launchers[0].id, after.launchers[1].id);
       }},
      {"a launcher with an id no launcher has is refused", nothing,
       [](StateStore& s) { return outcome(store_save_launcher(s, Launcher{"launcher-gone", "L", "ls", "bash"})); },
       "error: That launcher no longer exists.", false, nullptr},
      {"a launcher with a known id is replaced in place",
       [](StateStore& s) {
         // Written straight into the state because saving through the store would refuse the ids
         // l1 and l2, which no launcher has yet.
         s.state.launchers = {Launcher{"l1", "One", "a", "bash"}, Launcher{"l2", "Two", "b", "bash"}};
       },
       [](StateStore& s) { return outcome(store_save_launcher(s, Launcher{"l1", "Uno", "c", "zsh"})); }, "ok", true,
       [](const StoredState&, const StoredState& after) {
         // Comparing the whole list shows that l1 kept its first place and that l2 was left alone.
         EXPECT_EQ(after.launchers,
                   (std::vector<Launcher>{Launcher{"l1", "Uno", "c", "zsh"}, Launcher{"l2", "Two", "b", "bash"}}));
       }},
      {"deleting the default launcher restores the login shell",
       [](StateStore& s) {
         // The id l1 appears twice on purpose: a delete that stopped at the first match would
         // leave "Again" behind.
         s.state.launchers = {Launcher{"l1", "One", "a", "bash"}, Launcher{"l2", "Two", "b", "bash"},
                              Launcher{"l1", "Again", "c", "bash"}};
         // The default shell id may name a launcher, and deleting that launcher would leave it
         // pointing at nothing.
         s.state.settings.default_shell_id = "l1";
       },
       [](StateStore& s) { return outcome(store_delete_launcher(s, "l1")); }, "ok", true,
       [](const StoredState&, const StoredState& after) {
         EXPECT_EQ(after.launchers, (std::vector<Launcher>{Launcher{"l2", "Two", "b", "bash"}}));
         EXPECT_EQ(after.settings.default_shell_id, "fish");
       }},
      {"deleting another launcher keeps the default shell",
       [](StateStore& s) {
         s.state.launchers = {Launcher{"l1", "One", "a", "bash"}};
         s.state.settings.default_shell_id = "zsh";
       },
       [](StateStore& s) { return outcome(store_delete_launcher(s, "l1")); }, "ok", true,
       [](const StoredState&, const StoredState& after) {
         EXPECT_TRUE(after.launchers.empty());
         // The default named a shell, not the deleted launcher, so the delete must not fall back
         // to "fish".
         EXPECT_EQ(after.settings.default_shell_id, "zsh");
       }},
      {"deleting an unknown launcher still writes", nothing,
       [](StateStore& s) { return outcome(store_delete_launcher(s, "launcher-none")); }, "ok", true, nullptr},
  };
}

TEST_F(MutationsTest, EdgeCases) {
  for (const auto& c : edge_cases()) {
    SCOPED_TRACE(c.name);
    // Empties the state folder and loads a new state, so nothing from the case before can leak in.
    StateStore store = fresh_store();
    // A failed ASSERT inside the setup leaves only that lambda. The loop still goes on with the
    // step, so read the first failure of a case first.
    c.given(store);
    // Stores what a setup changed directly in memory. Without it the step's save would carry those
    // changes too, and a step that writes nothing would fail the reload check.
    ASSERT_TRUE(store_save_state(store));
    // A copy, because the step changes the state in place.
    const StoredState before = store.state;
    const ino_t inode = inode_of(state_path());
    // inode_of returns 0 when the file cannot be read, and two zeros would pass for "not written".
    ASSERT_NE(inode, 0u);

    EXPECT_EQ(c.step(store), c.outcome);
    // Refusals and changes that change nothing leave the state as it was.
    if (!c.writes) {
      // Also shows that a refused patch is dropped whole: the zoom 49 case carries theme "dark" as
      // well, and that theme must not stay.
      EXPECT_EQ(store.state, before);
    }
    // Fails in both directions, for a write that was not due and for one that did not happen.
    EXPECT_EQ(inode_of(state_path()) != inode, c.writes)
        << (c.writes ? "the file was not written" : "the file was written");
    if (c.check) c.check(before, store.state);

    // What is in memory is what the next start reads.
    auto reloaded = store_load_state(state_path(), options_);
    ASSERT_TRUE(reloaded) << reloaded.error();
    // Holds for refused steps too, where the file must still match the unchanged memory.
    EXPECT_EQ(reloaded->state, store.state);
    // A save must leave no other file, such as a temporary one, beside the state file.
    for (const auto& name : durable_test::names_in(data())) {
      EXPECT_TRUE(name == "pellora.json") << name;
    }
  }
}

// A save that fails leaves the change in memory and the old file in place; the next save writes it.
TEST_F(MutationsTest, AFailedSaveKeepsTheChangeInMemory) {
  StateStore blocked = fresh_store();
  // The parent of this path is made a plain file on the next line, so no file can be created below
  // it and the save must fail.
  blocked.path = data() / "file-not-folder" / "pellora.json";
  { std::ofstream(data() / "file-not-folder") << "x"; }

  auto saved = store_upsert_project(blocked, project("p", "/srv/p"), {"p"});
  ASSERT_FALSE(saved);
  // The error has to name the path, so that a user can tell which place could not be written.
  EXPECT_NE(saved.error().find("file-not-folder"), std::string::npos) << saved.error();
  // The project is in memory although the call failed. Callers that do not want this have to roll
  // back themselves, as the next test does.
  EXPECT_EQ(project_ids(blocked.state), Ids{"p"});

  auto launcher = store_save_launcher(blocked, Launcher{"", "L", "ls", "bash"});
  ASSERT_FALSE(launcher);
  // The call returned an error instead of the launcher, so the caller never learns the new id, yet
  // the entry is there.
  EXPECT_EQ(blocked.state.launchers.size(), 1u);

  blocked.path = state_path();
  // Deleting an unknown launcher changes nothing but still saves, which makes it a plain way to
  // write the two pending changes.
  ASSERT_TRUE(store_delete_launcher(blocked, "other"));
  auto reloaded = store_load_state(state_path(), options_);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(project_ids(reloaded->state), Ids{"p"});
  EXPECT_EQ(reloaded->state.launchers.size(), 1u);
}

// The host's rule around these changes: a change that fails (its save, or a check of its own) has
// the parts it names put back, and only those; a change that saves keeps all it did. Its result
// comes back as it was either way.
TEST_F(MutationsTest, AFailedChangeIsRolledBackOverTheNamedParts) {
  StateStore store = fresh_store();
  // A reference, so the checks below see the store's own state and not a copy.
  auto& st = store.state;

  auto saved = save_or_roll_back(settings_parts(st), [&] {
    // Not saved by itself. The launcher's save on the next line writes the whole state and takes
    // this change with it.
    st.settings.sync_debug = true;
    return store_save_launcher(store, Launcher{"", "L", "ls", "bash"});
  });
  ASSERT_TRUE(saved) << saved.error();
  // The launcher passes through the wrapper unchanged, so callers can still use the saved value.
  EXPECT_EQ(saved->name, "L");
  EXPECT_TRUE(st.settings.sync_debug);
  ASSERT_EQ(st.launchers.size(), 1u);

  // The state folder is a file from here on: every save fails.
  store.path = data() / "file-not-folder" / "pellora.json";
  { std::ofstream(data() / "file-not-folder") << "x"; }
  // Taken after the successful change, so the rollback has to return to sync_debug true, not to
  // the defaults.
  const StoredState before = st;
  // std::tie holds references, so putting the parts back writes into the store's state. The
  // project order is left out on purpose.
  auto failed = save_or_roll_back(std::tie(st.projects, st.settings), [&] {
    // Changed before the save is tried, so it stays false unless the rollback restores it.
    st.settings.sync_debug = false;
    return store_upsert_project(store, project("p", "/srv/p"), {"p"});
  });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("file-not-folder"), std::string::npos) << failed.error();
  EXPECT_EQ(st.projects, before.projects);
  EXPECT_EQ(st.settings, before.settings);
  // Not named, so not put back.
  EXPECT_EQ(st.project_order, Ids{"p"});

  // A change refused by its own check changed nothing and says why.
  auto refused = save_or_roll_back(settings_parts(st), [&] {
    // The path still cannot be written, but the id is checked before the save. The error is
    // therefore about the launcher and not about the file.
    return store_save_launcher(store, Launcher{"gone", "L", "ls", "bash"});
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That launcher no longer exists.");
  EXPECT_EQ(st.launchers, before.launchers);
}

// Pins the number and the name of each scope, and that a name leads back to its scope.
TEST(ResetScopes, NamesAndNumbers) {
  const std::pair<ResetScope, const char*> scopes[] = {
      {ResetScope::settings, "settings"}, {ResetScope::prefs, "prefs"}, {ResetScope::geometry, "geometry"},
      {ResetScope::all, "all"}};
  int number = 0;
  for (const auto& [scope, name] : scopes) {
    // The table must follow the order of the enum, since the counter expects 0 for settings up to
    // 3 for all.
    EXPECT_EQ(static_cast<int>(scope), number++);
    EXPECT_EQ(reset_scope_name(scope), name);
    EXPECT_EQ(reset_scope_from_name(name), scope);
  }
  // Names match exactly. A capital letter or an empty name gives no scope instead of a default
  // one.
  EXPECT_EQ(reset_scope_from_name("Settings"), std::nullopt);
  EXPECT_EQ(reset_scope_from_name(""), std::nullopt);
}

// ---- the login shell behind the default shell id ----

fs::path g_passwd;
// The source function takes no arguments, so the test hands it both paths through these globals
// and must set them before a store is loaded.
fs::path g_etc_shells;
// Reads the passwd file again at each call, so every round of the test sees the files it has just
// written.
std::string shell_from_test_passwd() {
  sessions::ShellDetectSources sources;
  sources.passwd_shell = sessions::login_shell_from_passwd(g_passwd, ::getuid());
  sources.etc_shells = g_etc_shells;
  return login_shell_id_from(sources);
}

TEST_F(MutationsTest, TheDefaultShellIsTheLoginShellOfThePasswdEntry) {
  g_passwd = root_ / "passwd";
  g_etc_shells = root_ / "shells";
  // Replaces the fixture's fixed "fish". TearDown removes it again, so later tests do not read
  // paths whose folder is gone.
  set_login_shell_id_source(&shell_from_test_passwd);
  // Hides the outer Case inside this test; the two have nothing in common.
  struct Case {
    std::string login_shell;  // empty: no entry for this user
    std::string etc_shells;
    std::string id;
  };
  // Together the rows walk down the choices: the user's own shell, then the first listed shell
  // when the own one is no login shell, then "sh" when both are absent.
  const Case cases[] = {
      {"/usr/bin/zsh", "", "zsh"},
      {"/usr/bin/fish", "/bin/dash\n", "fish"},
      {"/usr/sbin/nologin", "/bin/dash\n", "dash"},  // not a login shell: the first listed shell
      {"", "", "sh"},                                // nothing at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login_shell);
    {
      // Another user's line comes first: the entry is found by this process's uid.
      std::ofstream out(g_passwd);
      out << fmt::format("other:x:{}:100:Other:/home/other:/usr/bin/bash\n", ::getuid() + 1);
      // In the last round no line is written for this user. The other user's bash is then the only
      // entry, and it must not be picked: the answer is "sh".
      if (!c.login_shell.empty()) {
        out << fmt::format("me:x:{}:{}:Me:/home/me:{}\n", ::getuid(), ::getgid(), c.login_shell);
      }
    }
    { std::ofstream(g_etc_shells) << c.etc_shells; }

    // Loaded after both files are written, because a new state takes its default shell id while it
    // is being created.
    StateStore store = fresh_store();
    EXPECT_EQ(store.state.settings.default_shell_id, c.id);
    store.state.launchers = {Launcher{"l1", "One", "a", "bash"}};
    // Points the default at the launcher that is about to be deleted, so the delete has to look up
    // the login shell again.
    store.state.settings.default_shell_id = "l1";
    ASSERT_TRUE(store_delete_launcher(store, "l1"));
    EXPECT_EQ(store.state.settings.default_shell_id, c.id);
    // Set in memory only, to give the reset something to replace; the launcher l1 no longer exists
    // at this point.
    store.state.settings.default_shell_id = "l1";
    ASSERT_TRUE(store_reset(store, ResetScope::settings));
    EXPECT_EQ(store.state.settings.default_shell_id, c.id);
  }
}

// ---- the store inside the host core ----

TEST_F(MutationsTest, ChangesThroughTheCoreAreSavedUnderDesktopState) {
  // The core takes over the store, so from here on it is reached through the core and under its
  // lock.
  auto core = host::host_core_new(fresh_store());
  constexpr int kPerThread = 20;
  // Captures by reference, which is sound because both threads are joined before the test leaves
  // this scope.
  auto add = [&](char who) {
    for (int i = 0; i < kPerThread; ++i) {
      // Held for the whole round, from reading the order to reading the file back. If it were
      // released between them, the other thread could save in the middle and the file would differ
      // from this round's view.
      host::NamedGuard guard(core->desktop_state_lock);
      auto& store = core->desktop_state.store;
      // A copy with the new id at its end, so each project is added last whichever thread comes
      // first.
      std::vector<std::string> order = store.state.project_order;
      const std::string id = fmt::format("{}{}", who, i);
      order.push_back(id);
      ASSERT_TRUE(store_upsert_project(store, project(id, "/srv/" + id), order));
      // Under the lock the file always holds what memory holds.
      auto on_disk = parse_stored_state([&] {
        std::ifstream in(state_path());
        return std::string(std::istreambuf_iterator<char>(in), {});
      }());
      ASSERT_TRUE(on_disk) << on_disk.error();
      // Checks each round, not just the end result, so a save that was skipped and made good by a
      // later one is still noticed.
      ASSERT_EQ(project_ids(*on_disk), project_ids(store.state));
    }
  };
  std::thread a(add, 'a');
  std::thread b(add, 'b');
  a.join();
  b.join();

  host::NamedGuard guard(core->desktop_state_lock);
  const auto& state = core->desktop_state.store.state;
  // Two threads with 20 projects each give 40. A smaller number would mean that one thread
  // overwrote the other's change.
  EXPECT_EQ(state.projects.size(), 2u * kPerThread);
  // The threads may interleave in any way, but the order and the project list must have grown in
  // step.
  EXPECT_EQ(state.project_order, project_ids(state));
  auto reloaded = store_load_state(state_path(), options_);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->state, state);
}

}  // namespace
}  // namespace pellora::state::mutations_test
