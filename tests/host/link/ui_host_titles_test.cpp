// A real `pellora --host` spoken to by the stand-in app: renaming, saving and unsaving the project
// that the app's window shows retitle that window, once for each change, with the project's name as
// the operation left it; an operation that changes nothing leaves the title alone.

#include <string>
#include <vector>

#include "ui_host_fixture.h"

namespace pellora::ui_test {
namespace {

// The titles the host set on the window "client" from now until the reply to call `id` and then
// until the reply to a get_state sent after it (so that a title sent late is counted too), with the
// reply to `id`.
struct Retitles {
  std::vector<std::string> titles;
  json reply;
};

Retitles call_and_collect_titles(AppProcess& app, std::uint64_t id, const std::string& op, json args) {
  Retitles out;
  auto collect = [&out](const json& j) {
    if (!j.is_object() || j.value("t", "") != "window" || j.value("label", "") != "client") return;
    for (const auto& window_op : j["ops"]) {
      if (window_op.value("op", "") == "setTitle") out.titles.push_back(window_op.value("title", ""));
    }
  };
  EXPECT_TRUE(app.send(call_line(id, op, std::move(args)).dump()));
  auto reply = app.until([&](const json& j) {
    collect(j);
    return j.is_object() && j.value("t", "") == "reply" && j["id"] == id;
  });
  EXPECT_TRUE(reply) << op;
  if (reply) out.reply = *reply;
  const std::uint64_t barrier = id + 1000;
  EXPECT_TRUE(app.send(call_line(barrier, "get_state", json::object()).dump()));
  EXPECT_TRUE(app.until([&](const json& j) {
    collect(j);
    return j.is_object() && j.value("t", "") == "reply" && j["id"] == barrier;
  }));
  return out;
}

std::string title_of(const json& reply) {
  EXPECT_TRUE(reply["err"].is_null()) << reply.dump();
  return reply["ok"].value("name", "") + " \u2014 Pellora";
}

TEST_F(UiHostTest, RenamingSavingAndUnsavingAProjectRetitlesItsWindowOnceEach) {
  start_host();
  AppProcess& app = link_app_shown("launch");
  // The window shows the home folder's project, not saved yet.
  const std::string project = current_project(app);
  ASSERT_FALSE(project.empty());
  // Whatever the app's arrival still sends comes before this.
  ASSERT_TRUE(app.send(call_line(1, "get_state", json::object()).dump()));
  ASSERT_TRUE(app.reply(1));

  // Renaming (which also saves it): one title with the new name.
  auto renamed = call_and_collect_titles(app, 10, "rename_project",
                                         {{"projectId", project}, {"name", "  Orchard  "}});
  EXPECT_EQ(renamed.reply["ok"].value("name", ""), "Orchard") << renamed.reply.dump();
  EXPECT_EQ(renamed.titles, std::vector<std::string>{"Orchard \u2014 Pellora"});

  // Saving a saved project changes nothing: no title.
  auto again = call_and_collect_titles(app, 11, "set_project_persistent",
                                       {{"projectId", project}, {"persistent", true}});
  EXPECT_TRUE(again.reply["err"].is_null()) << again.reply.dump();
  EXPECT_EQ(again.titles, std::vector<std::string>{});

  // Unsaving: it lives on as a transient project named after its folder; one title with that name.
  auto unsaved = call_and_collect_titles(app, 12, "set_project_persistent",
                                         {{"projectId", project}, {"persistent", false}});
  const std::string folder_title = title_of(unsaved.reply);
  EXPECT_NE(folder_title, "Orchard \u2014 Pellora");
  EXPECT_EQ(unsaved.reply["ok"]["persistent"], false);
  EXPECT_EQ(unsaved.titles, std::vector<std::string>{folder_title});

  // Saving it again keeps the folder's name: one title with it.
  auto saved = call_and_collect_titles(app, 13, "set_project_persistent",
                                       {{"projectId", project}, {"persistent", true}});
  EXPECT_EQ(saved.reply["ok"]["persistent"], true);
  EXPECT_EQ(saved.titles, std::vector<std::string>{title_of(saved.reply)});
  EXPECT_EQ(title_of(saved.reply), folder_title);

  // Removing (unsaving through remove_project) retitles the same way.
  auto removed = call_and_collect_titles(app, 14, "remove_project", {{"projectId", project}});
  EXPECT_EQ(removed.titles, std::vector<std::string>{title_of(removed.reply)});
}

}  // namespace
}  // namespace pellora::ui_test
