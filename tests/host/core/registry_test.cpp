/*
 * Checks the registry that ties each window label to one project, using free functions on a plain
 * struct with no core or lock. Binding a label registers it, and only then do focus, attached
 * sessions and origin notes take effect for it. Rebinding or forgetting a window has to update the
 * two project maps together with the state kept per label. Tests that change bindings mostly
 * finish by confirming that both maps still agree.
 */
#include <gtest/gtest.h>

#include "host/core/window_registry.h"

namespace pellora::host {
namespace {

using Labels = std::vector<std::string>;

// Two windows: "w1" shows project "p1", "w2" shows "p2".
DesktopWindowRegistry two_windows() {
  // Binding makes neither window current, so a test that needs a current window sets one itself.
  DesktopWindowRegistry r;
  windows_rebind_label(r, "w1", "p1");
  windows_rebind_label(r, "w2", "p2");
  return r;
}

// The two maps stay inverse to each other.
void expect_inverse(const DesktopWindowRegistry& r) {
  // Equal sizes plus a matching way back for each label prove a one-to-one pairing. If two labels
  // shared a project, the reverse map could name only one of them.
  EXPECT_EQ(r.label_by_project.size(), r.project_by_label.size());
  for (const auto& [label, project] : r.project_by_label) {
    auto it = r.label_by_project.find(project);
    // A failure here returns from this helper only, not from the calling test, and keeps the next
    // line from dereferencing the end iterator.
    ASSERT_NE(it, r.label_by_project.end()) << project;
    EXPECT_EQ(it->second, label);
  }
}

TEST(WindowRegistry, RebindMovesAProjectAndDisplacesItsOldWindow) {
  auto r = two_windows();
  windows_add_to_set(r, "w1", "s1");
  windows_set_current(r, "w1");
  // w2 gives up p2 and takes p1 from w1. A project has one window at most, so w1 is unregistered
  // and loses its attached sessions and its place as current window. Nothing shows p2 any more, so
  // it is no longer known.
  const auto result = windows_rebind_label(r, "w2", "p1");
  EXPECT_EQ(result.old_project, "p2");
  EXPECT_EQ(result.displaced_label, "w1");
  EXPECT_EQ(windows_project_of_label(r, "w1"), nullptr);
  EXPECT_EQ(r.attached_sessions.count("w1"), 0u);
  EXPECT_FALSE(r.current_label.has_value());
  ASSERT_NE(windows_lookup(r, "p1"), nullptr);
  EXPECT_EQ(*windows_lookup(r, "p1"), "w2");
  EXPECT_FALSE(windows_is_known(r, "p2"));
  expect_inverse(r);
}

TEST(WindowRegistry, RebindToTheSameProjectReportsNoDisplacedWindow) {
  auto r = two_windows();
  windows_set_current(r, "w1");
  // The window found holding p1 is w1 itself. Treating it as displaced would wipe the current
  // window during a rebind that changes nothing.
  const auto result = windows_rebind_label(r, "w1", "p1");
  EXPECT_EQ(result.old_project, "p1");
  EXPECT_FALSE(result.displaced_label.has_value());
  EXPECT_EQ(r.current_label, "w1");
  EXPECT_EQ(r.current_project, "p1");
  expect_inverse(r);

  // A new project for the current window becomes the current project.
  const auto moved = windows_rebind_label(r, "w1", "p3");
  EXPECT_EQ(moved.old_project, "p1");
  EXPECT_FALSE(moved.displaced_label.has_value());
  EXPECT_EQ(r.current_project, "p3");
  EXPECT_FALSE(windows_is_known(r, "p1"));
  expect_inverse(r);
}

TEST(WindowRegistry, ForgettingTheCurrentWindowKeepsItsProjectCurrent) {
  auto r = two_windows();
  windows_set_current(r, "w1");
  windows_add_to_set(r, "w1", "s1");
  windows_set_or_clear(r, "w1", "s1");
  windows_note_label(r, "w1", kOriginHost);
  // Forgetting returns the project the window showed and removes everything stored under its
  // label: focus, attached sessions, active session and origin.
  EXPECT_EQ(windows_forget_label(r, "w1"), "p1");
  EXPECT_FALSE(r.current_label.has_value());
  // The current project outlives its window, although no window shows p1 now.
  EXPECT_EQ(r.current_project, "p1");
  EXPECT_TRUE(r.focused_labels.empty());
  EXPECT_EQ(r.attached_sessions.count("w1"), 0u);
  EXPECT_EQ(r.active_session.count("w1"), 0u);
  EXPECT_FALSE(windows_flag_of_label(r, "w1").has_value());
  EXPECT_FALSE(windows_is_known(r, "p1"));
  expect_inverse(r);
}

TEST(WindowRegistry, ForgettingAnotherWindowLeavesTheCurrentProject) {
  auto r = two_windows();
  windows_set_current(r, "w1");
  // Another window is current here, so the forgotten window's project does not replace p1.
  EXPECT_EQ(windows_forget_label(r, "w2"), "p2");
  EXPECT_EQ(r.current_label, "w1");
  EXPECT_EQ(r.current_project, "p1");
  expect_inverse(r);
  // Forgetting twice, or an unknown label, gives none.
  EXPECT_FALSE(windows_forget_label(r, "w2").has_value());
  EXPECT_FALSE(windows_forget_label(r, "nobody").has_value());
  EXPECT_EQ(r.current_project, "p1");
}

TEST(WindowRegistry, ForgettingWithNoCurrentWindowMakesItsProjectCurrent) {
  auto r = two_windows();
  EXPECT_EQ(windows_forget_label(r, "w2"), "p2");
  // Together with the two tests above: the forgotten window's project becomes current unless a
  // different window is the current one.
  EXPECT_EQ(r.current_project, "p2");
}

TEST(WindowRegistry, UnregisteredLabelsChangeNothing) {
  auto r = two_windows();
  windows_set_current(r, "ghost");
  windows_note_label(r, "ghost", kOriginHost);
  windows_add_to_set(r, "ghost", "s1");
  // This call stores a whole set for its label, so it too must check registration first; otherwise
  // "ghost" would leave an entry behind.
  windows_bind_key_value(r, "ghost", "s1");
  EXPECT_FALSE(r.current_label.has_value());
  EXPECT_FALSE(r.current_project.has_value());
  EXPECT_TRUE(r.focused_labels.empty());
  EXPECT_TRUE(r.origin_by_label.empty());
  EXPECT_TRUE(r.attached_sessions.empty());
  expect_inverse(r);
}

TEST(WindowRegistry, AttachedSessionSets) {
  auto r = two_windows();
  windows_add_to_set(r, "w1", "s1");
  windows_add_to_set(r, "w1", "s2");
  windows_bind_key_value(r, "w1", "s3");
  // Binding replaces the set, {"s1", "s2"} becoming {"s3"}, where adding would extend it.
  EXPECT_EQ(r.attached_sessions.at("w1"), (std::set<std::string>{"s3"}));
  windows_remove_from_set(r, "w1", "s3");
  // Removing the last session removes the label's entry as well, so no empty set stays in the map.
  EXPECT_EQ(r.attached_sessions.count("w1"), 0u);
  windows_add_to_set(r, "w2", "s1");
  windows_drop_entry(r, "w2");
  EXPECT_EQ(r.attached_sessions.count("w2"), 0u);
  windows_note_label(r, "w2", kOriginHost);
  EXPECT_EQ(windows_flag_of_label(r, "w2"), kOriginHost);
  windows_set_or_clear(r, "w2", std::nullopt);
  EXPECT_EQ(r.active_session.count("w2"), 0u);
}

TEST(WindowRegistry, SortedKeysPreferFocusThenAttachedThenCurrent) {
  DesktopWindowRegistry empty;
  EXPECT_EQ(windows_sorted_keys(empty, "s1"), Labels{});
  EXPECT_FALSE(windows_current_or_first(empty).has_value());

  auto r = two_windows();
  // w0 is bound last yet has to come first in later results, which shows that the order comes from
  // sorting and not from insertion.
  windows_rebind_label(r, "w0", "p0");
  // No focus, no attachment: one registered window.
  const auto any = windows_sorted_keys(r, "s1");
  // Just one label comes back, and the test leaves open which of the three it is.
  ASSERT_EQ(any.size(), 1u);
  EXPECT_EQ(r.project_by_label.count(any[0]), 1u);

  windows_add_to_set(r, "w2", "s1");
  windows_add_to_set(r, "w0", "s1");
  windows_add_to_set(r, "w1", "s2");
  EXPECT_EQ(windows_sorted_keys(r, "s1"), (Labels{"w0", "w2"}));

  windows_set_current(r, "w2");
  // Making w1 current adds it to the focused labels without removing w2, so both count as focused.
  // They now win over the attached pair w0 and w2, even for "s9", which is attached nowhere.
  windows_set_current(r, "w1");
  EXPECT_EQ(windows_sorted_keys(r, "s1"), (Labels{"w1", "w2"}));
  EXPECT_EQ(windows_sorted_keys(r, "s9"), (Labels{"w1", "w2"}));
  // Only the focus set is emptied. w1 is still the current label, and with "s9" attached nowhere
  // it is the last resort.
  r.focused_labels.clear();
  EXPECT_EQ(windows_sorted_keys(r, "s9"), (Labels{"w1"}));
}

TEST(WindowRegistry, LabelForKeyFallsBackToTheCurrentWindow) {
  auto r = two_windows();
  windows_set_current(r, "w2");
  EXPECT_EQ(windows_label_for_key(r, "p1"), "w1");
  EXPECT_EQ(windows_label_for_key(r, "elsewhere"), "w2");
  // A pinned project counts as known without any window showing it, until the pin is cleared.
  windows_set_pinned(r, "elsewhere");
  EXPECT_TRUE(windows_is_known(r, "elsewhere"));
  windows_set_pinned(r, std::nullopt);
  EXPECT_FALSE(windows_is_known(r, "elsewhere"));
}

}  // namespace
}  // namespace pellora::host
