// PipeLink over a real socket: opens and their answers, the open that times out, the one leave
// notice, and the host core's reactions to an app that arrives and leaves.

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "host/lifecycle/host_assembly.h"
#include "host/link/desktop_client.h"
#include "host/desktop/desktop_ops.h"
#include "host/desktop/desktop_projects.h"
#include "host/desktop/desktop_windows.h"
#include "host/sessions/session_ops.h"
#include "host/core/host_core.h"
#include "host/lifecycle/host_lifecycle.h"
#include "host/store/state_store.h"
#include "ui_server_fixture.h"

namespace pellora::ui_test {
namespace {

wire::OpenWindow window_named(const std::string& label, bool focus = false) {
  return wire::OpenWindow{label, "P \u2014 Pellora", true, true, focus, wire::Placement{}};
}

// Opens on a thread, returns the request the app was sent.
struct PendingOpen {
  std::future<Expected<host::OpenedWindow>> result;
  std::uint64_t request = 0;
  wire::OpenWindow window;
};

PendingOpen open_from_thread(host::PipeLink& link, UiClient& app, const wire::OpenWindow& window) {
  PendingOpen pending;
  pending.result = std::async(std::launch::async, [&link, window] { return link.open_window(window); });
  auto msg = app.read_message();
  EXPECT_TRUE(msg);
  if (msg) {
    if (auto* open = std::get_if<wire::HostMsg::Open>(&msg->msg)) {
      pending.request = open->request;
      pending.window = open->window;
    }
  }
  return pending;
}

TEST_F(UiServerTest, OpensTakeTheAppsAnswer) {
  start();
  UiClient app = linked();
  struct Case {
    const char* label;
    wire::OpenOutcome answer;
    std::optional<host::OpenedWindow> opened;  // none: fails with `error`
    std::string error;
    bool label_added;
  };
  const std::vector<Case> cases = {
      {"w1", {wire::OpenOutcome::Window{}}, host::OpenedWindow{false}, "", true},
      {"w2", {wire::OpenOutcome::NoNativeWindow{}}, host::OpenedWindow{true}, "", false},
      {"w", {wire::OpenOutcome::Failed{"boom"}}, std::nullopt, "window w did not open: boom", false},
  };
  std::uint64_t last_request = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto pending = open_from_thread(*link_, app, window_named(c.label, true));
    EXPECT_EQ(pending.window, window_named(c.label, true));
    EXPECT_EQ(pending.request, last_request + 1);
    last_request = pending.request;
    ASSERT_TRUE(app.send(wire::ClientMsg{wire::ClientMsg::Opened{pending.request, c.label, c.answer}}));
    auto result = pending.result.get();
    if (c.opened) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, *c.opened);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(link_->has_window(c.label), c.label_added);
  }

  // Silence: the wait runs out (here at once) and a destroy follows for a window that opens late.
  std::vector<std::chrono::milliseconds> limits;
  link_->set_wait([&limits](const std::function<bool(std::chrono::milliseconds)>& ready,
                            std::chrono::milliseconds limit) {
    limits.push_back(limit);
    return ready(0ms);
  });
  auto silent = open_from_thread(*link_, app, window_named("w"));
  auto timed_out = silent.result.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "window w did not open in 15s");
  EXPECT_EQ(limits, std::vector<std::chrono::milliseconds>{15'000ms});
  auto destroy = app.read(5s);
  ASSERT_TRUE(std::holds_alternative<wire::UiFrame>(destroy));
  EXPECT_EQ(frame_line(std::get<wire::UiFrame>(destroy)),
            R"({"t":"window","label":"w","ops":[{"op":"destroy"}]})");
  // A late answer changes nothing.
  ASSERT_TRUE(app.send(wire::ClientMsg{wire::ClientMsg::Opened{silent.request, "w", {wire::OpenOutcome::Window{}}}}));
  link_->set_wait(nullptr);

  // An app that goes while an open waits fails it.
  auto orphan = open_from_thread(*link_, app, window_named("w3"));
  app.close();
  auto went = orphan.result.get();
  ASSERT_FALSE(went);
  EXPECT_EQ(went.error(), "window w3 did not open: the desktop went away");
  EXPECT_FALSE(link_->has_window("w"));

  // Without an app.
  ASSERT_TRUE(wait_linked(false));
  auto none = link_->open_window(window_named("w"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no desktop is connected to open window w");
}

TEST_F(UiServerTest, TwoLeavesSendOneLeaving) {
  start();
  UiClient app = linked({{"client", true, std::nullopt}});
  EXPECT_TRUE(link_->leave_handoff());
  EXPECT_TRUE(link_->leave_exit());
  auto first = app.read_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->msg, (wire::HostMsg::Message{wire::HostMsg::Leaving{"handoff"}}));
  EXPECT_TRUE(std::holds_alternative<ReadTimeout>(app.read(300ms)));
  // The linked app keeps its connection.
  EXPECT_TRUE(link_->is_connected());
  link_->window_ops("client", {wire::WindowOp{wire::WindowOp::Show{}}});
  auto show = app.read_message();
  ASSERT_TRUE(show);
  EXPECT_TRUE(std::holds_alternative<wire::HostMsg::Window>(show->msg));
}

// The same with a host core behind the link: desktop operations, the window registry, the pin.
class UiCoreTest : public UiServerTest {
 protected:
  void SetUp() override {
    sessions::session_ops_seams_reset();
    sessions::desktop_op_handlers_reset();
    state::StoreOptions store_options;
    store_options.key_file = folders_.data() + "/state.key";
    auto store = state::store_load_state(folders_.app_data() + "/pellora.json", store_options);
    ASSERT_TRUE(store) << store.error();
    core_ = host::host_core_new(std::move(*store), link_);
    state::host_assemble_desktop(*core_);
    link_->bind(core_, state::desktop_ops_start(core_), host::desktop_client_hooks());
    state::host_assemble_link_seams();
  }
  void TearDown() override {
    sessions::session_ops_seams_reset();
    sessions::desktop_op_handlers_reset();
  }

  std::optional<std::string> pinned() {
    host::NamedGuard guard(core_->desktop_state_lock);
    return core_->desktop_state.windows.pinned_project;
  }
  bool registered(const std::string& label) {
    host::NamedGuard guard(core_->desktop_state_lock);
    return host::windows_project_of_label(core_->desktop_state.windows, label) != nullptr;
  }
  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<host::HostCore> core_;
};

TEST_F(UiCoreTest, AnAppIsRetitledOnArrivalAndItsProjectPinnedWhenItLeaves) {
  const std::string dir = folders_.home() + "/work";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto project = sessions::projects_create(*core_, dir, "Work");
  ASSERT_TRUE(project) << project.error();
  start();
  UiClient app = linked({{"client", true, project->id}});
  auto title = app.read_message();
  ASSERT_TRUE(title);
  EXPECT_EQ(title->msg, (wire::HostMsg::Message{wire::HostMsg::Window{
                            "client", {wire::WindowOp{wire::WindowOp::SetTitle{"Work \u2014 Pellora"}}}}}));
  bool state_event = false;
  for (int i = 0; i < 10 && !state_event; ++i) {
    auto msg = app.read_message();
    ASSERT_TRUE(msg);
    if (auto* e = std::get_if<wire::HostMsg::Event>(&msg->msg)) state_event = e->event == "desktop-state";
  }
  EXPECT_TRUE(state_event);
  EXPECT_TRUE(registered("client"));

  // A call with an id is answered on the same connection; one without is not.
  ASSERT_TRUE(app.send(wire::ClientMsg{wire::ClientMsg::Call{std::nullopt, "nope", "client", nullptr}}));
  ASSERT_TRUE(app.send(wire::ClientMsg{wire::ClientMsg::Call{9, "nope", "client", nullptr}}));
  std::optional<wire::HostMsg> reply;
  for (int i = 0; i < 20 && !reply; ++i) {
    auto msg = app.read_message();
    ASSERT_TRUE(msg);
    if (std::holds_alternative<wire::HostMsg::Reply>(msg->msg)) reply = msg;
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(wire::to_json_text(*reply),
            R"({"t":"reply","id":9,"ok":null,"err":"unknown desktop command: nope"})");

  app.close();
  ASSERT_TRUE(eventually([&] { return pinned() == project->id; }));
  EXPECT_TRUE(eventually([&] { return !registered("client"); }));

  UiClient next = linked({{"client", false, project->id}});
  EXPECT_TRUE(eventually([&] { return !pinned(); }));
}

// An app that leaves and one that links at once: the first one's leave, however slow, is done before
// the second one's arrival, so the window the second one brings stays registered.
TEST_F(UiCoreTest, ASlowLeaveIsDoneBeforeTheNextAppArrives) {
  const std::string dir = folders_.home() + "/work";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto project = sessions::projects_create(*core_, dir, "Work");
  ASSERT_TRUE(project) << project.error();
  host::DesktopClientHooks hooks = host::desktop_client_hooks();
  std::atomic<int> lefts{0};
  hooks.left = [left = hooks.left, &lefts](const std::shared_ptr<host::HostCore>& core,
                                           const std::vector<std::string>& labels) {
    std::this_thread::sleep_for(300ms);
    left(core, labels);
    ++lefts;
  };
  link_->bind(core_, state::desktop_ops_start(core_), hooks);
  start();

  UiClient first = linked({{"client", true, project->id}});
  ASSERT_TRUE(eventually([&] { return registered("client"); }));
  first.close();
  ASSERT_TRUE(wait_linked(false));
  UiClient second = linked({{"client", true, project->id}});
  ASSERT_TRUE(eventually([&] { return lefts == 1; }));
  // The first app's leave broadcasts the state to the windows linked by then, the second app's among
  // them, so its events may come before the second app's retitle.
  std::optional<wire::HostMsg> title;
  std::string before;
  for (int i = 0; i < 20 && !title; ++i) {
    auto msg = second.read_message();
    ASSERT_TRUE(msg) << "read so far: " << before;
    if (std::holds_alternative<wire::HostMsg::Window>(msg->msg)) {
      title = msg;
    } else {
      before += wire::to_json_text(*msg).substr(0, 80) + "\n";
    }
  }
  EXPECT_TRUE(title) << "no retitle after: " << before;
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(registered("client"));
}

}  // namespace
}  // namespace pellora::ui_test
