// Saved and transient projects: one project per folder, names, order, unsaving, the folder's
// return, and a failed save that leaves the model as it was.
#include <fstream>

#include "desktop_ops_fixture.h"
#include "host/desktop/desktop_projects.h"
#include "host/desktop/desktop_windows.h"
#include "host/core/host_core.h"
#include "host/view/snapshot.h"

namespace pellora::desktop_ops_test {
namespace {

// Drives the project operations in two ways: through call(), by operation name and JSON arguments,
// and through the sessions functions directly. Functions that get *core_ are called with no guard
// held, while those that get desktop_state are called under desktop_state_lock.
class ProjectsTest : public DesktopOpsTest {
 public:
  // Gives the window label "client" a project, so that state_events("client") has broadcasts to
  // count. A failing ASSERT leaves only this helper; the test itself runs on.
  void bind_client() {
    host::NamedGuard guard(core_->desktop_state_lock);
    ASSERT_TRUE(sessions::resolve_window_project(core_->desktop_state, {"client", true, std::nullopt}));
  }
  // A failed create is recorded by EXPECT and gives back an empty Project, so the test runs on
  // without reading a value that is not there. The error text is evaluated only when the
  // expectation fails.
  state::Project create(const fs::path& folder, const std::string& name = "") {
    auto p = sessions::projects_create(*core_, folder.string(), name);
    EXPECT_TRUE(p.has_value()) << p.error();
    return p ? *p : state::Project{};
  }
  // Holds desktop_state_lock for the length of the call, so tests use it before they take a guard
  // of their own. The result stays an Expected because some tests look at the error.
  Expected<state::Project> transient_for(const fs::path& folder) {
    host::NamedGuard guard(core_->desktop_state_lock);
    return sessions::transient_project_for_folder(core_->desktop_state, folder.string());
  }
};

TEST_F(ProjectsTest, OneFolderOneProjectWhateverItsSpelling) {
  const fs::path x = make_dir("work/x");
  fs::create_directory_symlink(x, root_ / "link");
  bind_client();
  const auto before = state_events("client");
  const auto first = create(x);
  EXPECT_EQ(first.name, "x");
  EXPECT_TRUE(first.persistent);
  EXPECT_TRUE(first.created_at.has_value());
  // A trailing slash, a symlink and the plain path all lead to the folder of the first project.
  // Each create must find that project, and the name "Other" is dropped because the project
  // already has one.
  for (const auto& spelling : {x.string() + "/", (root_ / "link").string(), x.string()}) {
    const auto again = create(spelling, "Other");
    EXPECT_EQ(again.id, first.id) << spelling;
    EXPECT_EQ(again.name, "x");
  }
  EXPECT_EQ(saved_ids(), std::vector<std::string>{first.id});
  // One create made the project and three found it again, which adds up to four broadcasts:
  // finding an existing project is announced too.
  EXPECT_EQ(state_events("client") - before, 4u);
  auto missing = sessions::projects_create(*core_, (root_ / "nope").string(), "");
  // rfind from position 0 can match only at the start, so a result of 0 means that the error
  // begins with this text. What follows the path is left open.
  EXPECT_EQ(missing.error().rfind("The desktop folder does not exist: " + (root_ / "nope").string(), 0), 0u)
      << missing.error();
  { std::ofstream(root_ / "plain") << "x"; }
  EXPECT_EQ(sessions::projects_create(*core_, (root_ / "plain").string(), "").error(),
            "The desktop path is not a folder.");
}

TEST_F(ProjectsTest, CreatingForATransientFolderSavesItUnderItsId) {
  const fs::path demo = make_dir("demo");
  auto transient = transient_for(demo);
  ASSERT_TRUE(transient.has_value()) << transient.error();
  EXPECT_EQ(transient->id.rfind("temporary-", 0), 0u);
  EXPECT_EQ(transient->name, "demo");
  // The folder already has a transient project, so this create makes that one persistent. Its id
  // and its name stay, and "Given" is not used.
  const auto saved = create(demo, "Given");
  EXPECT_EQ(saved.id, transient->id);
  EXPECT_EQ(saved.name, "demo");
  EXPECT_TRUE(saved.persistent);
  EXPECT_EQ(saved_ids(), std::vector<std::string>{transient->id});
  host::NamedGuard guard(core_->desktop_state_lock);
  // The project must leave the transient list when it is saved, or one folder would have two
  // entries under the same id.
  EXPECT_TRUE(core_->desktop_state.transient_projects.empty());
}

TEST_F(ProjectsTest, NamesFollowTheRules) {
  const auto p = create(make_dir("named"), "  Start  ");
  EXPECT_EQ(p.name, "Start");
  std::string accents;
  // Each round adds one character of two UTF-8 bytes. The result is 100 characters in 200 bytes,
  // which passes only if the limit counts characters.
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
  struct Case {
    std::string name;
    std::string expect;  // the new name, or the error
    bool ok;
  };
  // The cases run in order on one project. A name of 100 characters passes and one of 101 does
  // not. The tab is refused with the length message although that name has only three characters.
  // Blank and empty names are no error: they bring back the folder's name, "named".
  const std::vector<Case> cases = {
      {std::string(100, 'a'), std::string(100, 'a'), true},
      {accents, accents, true},
      {std::string(101, 'a'), "Project name must be 100 characters or fewer.", false},
      {"a\tb", "Project name must be 100 characters or fewer.", false},
      {"   ", "named", true},
      {"", "named", true},
  };
  for (const auto& c : cases) {
    auto out = call("rename_project", {{"projectId", p.id}, {"name", c.name}});
    if (c.ok) {
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_EQ((*out)["name"], c.expect);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), c.expect);
    }
  }
  EXPECT_EQ(call("rename_project", {{"projectId", "gone"}, {"name", "n"}}).error(), "Project not found.");
}

TEST_F(ProjectsTest, ReorderNeedsExactlyTheListedProjects) {
  const auto a = create(make_dir("a"));
  const auto b = create(make_dir("b"));
  const std::string refused = "Project order does not match the available projects.";
  // With a and b saved, the first list has the right length but names a twice and b never, so
  // comparing lengths is not enough. The others leave one out, add an unknown id, and repeat one
  // beside a complete set.
  for (const json& ids : {json{a.id, a.id}, json{a.id}, json{a.id, b.id, "other"}, json{a.id, a.id, b.id}}) {
    EXPECT_EQ(call("reorder_projects", {{"projectIds", ids}}).error(), refused) << ids;
  }
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{a.id, b.id}));
  ASSERT_TRUE(call("reorder_projects", {{"projectIds", {b.id, a.id}}}).has_value());
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{b.id, a.id}));
}

TEST_F(ProjectsTest, TransientProjectsTakeTheirPlaceInTheLiveOrder) {
  const auto a = create(make_dir("a"));
  const auto t = transient_for(make_dir("loose"));
  ASSERT_TRUE(t.has_value()) << t.error();
  add_session("s1", t->id);
  const auto b = create(make_dir("b"));
  auto listed_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& p : listed_projects()) ids.push_back(p["id"]);
    return ids;
  };
  // A new project, saved or not, goes after those already there.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{a.id, t->id, b.id}));

  // A reorder places transient projects too; the saved order keeps their ids.
  ASSERT_TRUE(call("reorder_projects", {{"projectIds", {t->id, b.id, a.id}}}).has_value());
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{t->id, b.id, a.id}));
  // Only saved projects count here, so the live order t, b, a comes out as b, a.
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{b.id, a.id}));
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_EQ(core_->desktop_state.store.state.project_order, (std::vector<std::string>{t->id, b.id, a.id}));
  }

  // Retiring the transient project drops it from the live order; the rest keep theirs.
  remove_session("s1");
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    ASSERT_TRUE(sessions::retire_transient_project(core_->desktop_state, t->id).retired);
    // This is the live order in desktop_state; the one checked above, under store.state, is the
    // order that gets saved.
    EXPECT_EQ(core_->desktop_state.project_order, (std::vector<std::string>{b.id, a.id}));
  }
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{b.id, a.id}));
}

TEST_F(ProjectsTest, RemovedProjectStaysTransientWhileASessionRuns) {
  const auto p = create(make_dir("busy"), "Busy");
  add_session("s1", p.id);
  auto removed = call("remove_project", {{"projectId", p.id}});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // With a session on it, the removed project turns transient instead of going away. It loses its
  // creation time and its given name "Busy", and takes the folder's name "busy". Its id stays in
  // the live list although nothing is saved any more.
  EXPECT_EQ((*removed)["persistent"], false);
  EXPECT_EQ((*removed)["name"], "busy");
  EXPECT_FALSE(removed->contains("createdAt"));
  EXPECT_TRUE(saved_ids().empty());
  auto listed = listed_projects();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], p.id);

  // Asking for the value it already has changes and broadcasts nothing.
  bind_client();
  const auto before = state_events("client");
  EXPECT_TRUE(call("set_project_persistent", {{"projectId", p.id}, {"persistent", false}}).has_value());
  EXPECT_EQ(state_events("client"), before);

  remove_session("s1");
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_TRUE(sessions::retire_transient_project(core_->desktop_state, p.id).retired);
  }
  // Looks for this one id and not for an empty list, so other projects may be listed.
  for (const auto& listed_project : listed_projects()) EXPECT_NE(listed_project["id"], p.id);
}

TEST_F(ProjectsTest, RestoreRecreatesAMissingFolder) {
  const fs::path gone = make_dir("gone/deep");
  const auto p = create(gone);
  {
    auto listed = listed_projects();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].contains("pathMissing")) << listed;
  }
  // The parent goes as well, so the restore has to create both levels, gone and gone/deep.
  fs::remove_all(root_ / "gone");
  {
    // Nothing was broadcast since the folder went away: get_state itself looks at the folder.
    auto listed = listed_projects();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].value("pathMissing", false), true) << listed;
    // The snapshot is built by another call than get_state, and both must report the missing
    // folder. The key is absent while the folder exists, which is why value() is given false as
    // its default.
    auto snapshot = host::to_ordered_json(host::state_build_snapshot(*core_));
    ASSERT_EQ(snapshot["projects"].size(), 1u);
    EXPECT_EQ(snapshot["projects"][0].value("pathMissing", false), true) << snapshot["projects"];
  }
  auto restored = call("restore_project_folder", {{"projectId", p.id}});
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_TRUE(fs::is_directory(gone));
  EXPECT_FALSE(restored->contains("pathMissing"));
  {
    auto listed = listed_projects();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].contains("pathMissing")) << listed;
  }
  EXPECT_EQ(call("project_folder", {{"projectId", p.id}}).value(), gone.string());
}

TEST_F(ProjectsTest, AFailedSaveLeavesEverythingAsItWas) {
  const auto a = create(make_dir("a"), "Alpha");
  const auto b = create(make_dir("b"), "Beta");
  bind_client();
  const auto before_state = call("get_state").value();
  const auto before_events = state_events("client");

  // A plain file where the data folder was: every save fails, whoever runs the test.
  fs::remove_all(root_ / "data");
  { std::ofstream(root_ / "data") << "not a folder"; }

  EXPECT_FALSE(call("rename_project", {{"projectId", a.id}, {"name", "Renamed"}}).has_value());
  EXPECT_FALSE(call("remove_project", {{"projectId", b.id}}).has_value());
  EXPECT_FALSE(call("reorder_projects", {{"projectIds", {b.id, a.id}}}).has_value());
  // The folder c itself can still be made, since only the data folder is broken. The new project
  // must not stay behind as a transient one when its save fails, which is checked below.
  EXPECT_FALSE(call("create_project_at", {{"path", make_dir("c").string()}, {"cols", 80}, {"rows", 24}})
                   .has_value());
  EXPECT_EQ(state_events("client"), before_events);
  const auto after_state = call("get_state").value();
  EXPECT_EQ(after_state["projects"], before_state["projects"]);
  host::NamedGuard guard(core_->desktop_state_lock);
  EXPECT_TRUE(core_->desktop_state.transient_projects.empty());
  // The refused reorder asked for b, a, so finding a, b shows that the order in memory was not
  // changed ahead of the save.
  EXPECT_EQ(core_->desktop_state.store.state.project_order, (std::vector<std::string>{a.id, b.id}));
}

TEST_F(ProjectsTest, FoldersFindTheirProject) {
  const auto outer = create(make_dir("outer"));
  const auto inner = create(make_dir("outer/inner"));
  // Both saved projects enclose this folder, and the deeper one wins. A folder beside inner falls
  // to outer.
  EXPECT_EQ(transient_for(make_dir("outer/inner/src")).value().id, inner.id);
  EXPECT_EQ(transient_for(make_dir("outer/other")).value().id, outer.id);
  EXPECT_EQ(transient_for(root_ / "outer").value().id, outer.id);

  const auto t1 = transient_for(make_dir("loose")).value();
  EXPECT_EQ(transient_for(root_ / "loose/").value().id, t1.id);
  // Unlike a saved project, a transient one does not take in its subfolders: loose/sub gets a
  // project of its own, while loose with a trailing slash finds t1 again.
  const auto t2 = transient_for(make_dir("loose/sub")).value();
  EXPECT_NE(t2.id, t1.id);
  EXPECT_EQ(t2.name, "sub");
  const auto absent = transient_for(root_ / "absent");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().rfind("The desktop folder does not exist: " + (root_ / "absent").string(), 0), 0u)
      << absent.error();
  host::NamedGuard guard(core_->desktop_state_lock);
  auto root_project = sessions::transient_project_create(core_->desktop_state, "/");
  ASSERT_TRUE(root_project.has_value());
  // The root path has no last component to take a name from, so the project is called "Home".
  EXPECT_EQ(root_project->name, "Home");
}

TEST_F(ProjectsTest, ASessionWithoutAProjectGetsHomeOrTheFirstSaved) {
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    auto home = sessions::default_session_project(core_->desktop_state);
    ASSERT_TRUE(home.has_value()) << home.error();
    EXPECT_EQ(home->path, home_.string());
    EXPECT_EQ(home->name, "home");
    EXPECT_FALSE(home->persistent);
  }
  // b is saved before a, so the default below shows that the first in saved order is taken and not
  // the first by name.
  const auto b = create(make_dir("b"));
  create(make_dir("a"));
  host::NamedGuard guard(core_->desktop_state_lock);
  EXPECT_EQ(sessions::default_session_project(core_->desktop_state).value().id, b.id);
}

TEST_F(ProjectsTest, CreateAtAFolderWithASessionStartsNoOther) {
  const auto p = create(make_dir("demo"));
  // The session has exited, and it still counts: the call below opens the existing project and
  // adds no second session.
  add_session("s1", p.id, "2026-01-01T00:00:00+00:00", "exited");
  bind_client();
  auto out = call("create_project_at", {{"path", (root_ / "demo/").string()}, {"cols", 100}, {"rows", 30}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ((*out)["id"], p.id);
  host::NamedGuard guard(core_->desktop_state_lock);
  EXPECT_EQ(core_->desktop_state.sessions.size(), 1u);
  // The call also moves the calling window to the project, both in the entry for its label and as
  // the current project.
  EXPECT_EQ(core_->desktop_state.windows.project_by_label.at("client"), p.id);
  EXPECT_EQ(core_->desktop_state.windows.current_project, p.id);
}

}  // namespace
}  // namespace pellora::desktop_ops_test
