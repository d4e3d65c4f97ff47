// The page's local commands and client.json on the virtual shell, with a scripted host answering
// the host calls they make; page calls that go on while a folder dialog is open, and host calls
// that wait without a thread each.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app_commands.h"
#include "app/app_core.h"
#include "app/client_settings.h"
#include "common/atomic_file.h"
#include "loop_fixture.h"

namespace pellora::app_test {
namespace {

namespace fs = std::filesystem;

// The threads of this process.
std::size_t thread_count() {
  // Linux lists one entry per live thread of the process here, the calling thread included, so the
  // count is a snapshot and never below 1.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Runs the page's commands with the test thread playing the host. A test that needs the link calls
// link() first; the others get their outcome with no host connected. Each test has its own folder,
// clock, host and loop.
class CommandsTest : public ::testing::Test {
 protected:
  // The pid in the pipe and folder names keeps test processes running side by side apart; the
  // folder is emptied first because a pid can come round again.
  CommandsTest() : host_(fmt::format("app-commands-{}", ::getpid())) {
    dir_ = fs::temp_directory_path() / fmt::format("pellora-app-commands-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~CommandsTest() override { fs::remove_all(dir_); }

  // Starts the loop and plays the host's half of the handshake, hello then welcome. It returns
  // once the page has been told "connected", so a command started afterwards finds the link up. A
  // failed ASSERT leaves only this helper, not the test calling it.
  void link() {
    app::LoopOptions o;
    o.pipe_name = host_.name();
    o.now = [this] { return clock_.now(); };
    o.sleep = clock_.sleeper();
    run_.start(std::move(o));
    ASSERT_TRUE(host_.accept_hello());
    ASSERT_TRUE(host_.send(wire::HostMsg{welcome()}));
    ASSERT_TRUE(run_.shell.wait_emitted([](const auto& e) { return e.payload.value("state", "") == "connected"; }));
  }

  // Starts a command; its outcome arrives through the future.
  std::future<app::CallOutcome> start(const std::string& name, nlohmann::json args) {
    // Shared with the callback, because the outcome may arrive long after this function has
    // returned.
    auto done = std::make_shared<std::promise<app::CallOutcome>>();
    app::dispatch_command(commands_, "w", name, std::move(args),
                          [done](app::CallOutcome o) { done->set_value(std::move(o)); });
    return done->get_future();
  }
  // The next call the host reads.
  wire::client_msg::Call next_call() {
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
    // empty Call returned; the callers' own checks on op or id then fail too.
    auto msg = host_.read_message(20s);
    if (!msg) {
      ADD_FAILURE() << "the host read no call";
      return {};
    }
    auto* call = std::get_if<wire::client_msg::Call>(&msg->msg);
    if (!call) {
      ADD_FAILURE() << "the host read something other than a call";
      return {};
    }
    return *call;
  }
  // Answers the next host call with `ok`.
  void answer(const nlohmann::json& ok) {
    auto msg = host_.read_message();
    ASSERT_TRUE(msg);
    auto* call = std::get_if<wire::client_msg::Call>(&msg->msg);
    // Only a call with an id can be answered, as the reply is matched by it; the check also guards
    // the dereference below.
    ASSERT_TRUE(call && call->id);
    ASSERT_TRUE(host_.send(wire::HostMsg{wire::host_msg::Reply{*call->id, ok, std::nullopt}}));
  }

  fs::path dir_;
  FakeClock clock_;
  ScriptedHost host_;
  // Must stay below clock_ and host_: members are destroyed in reverse order, so the loop goes
  // before the clock its options call into.
  LoopRun run_;
  // Built from parts of run_, so it has to be declared after it.
  app::CommandContext commands_{&run_.link, run_.prompt, run_.shell, run_.blocking, nullptr};
};

TEST_F(CommandsTest, LocalCommandsCheckTheirArgumentsAndPaths) {
  auto copied = start("copy_text", nlohmann::json::object()).get();
  ASSERT_FALSE(copied);
  // rfind from position 0 is a prefix test: the command's name is pinned, the detail after it is
  // left free.
  EXPECT_EQ(copied.error().rfind("invalid arguments for copy_text: ", 0), 0u) << copied.error();

  auto lines = start("wheel_scroll_lines", nullptr).get();
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, 3);

  // A bare name has no parent folder, so it is refused before anything is shown.
  auto bare = start("reveal_path", {{"path", "x"}}).get();
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "x has no folder to open it from.");

  // The error names the missing parent folder, not the file that was asked for.
  auto gone = start("reveal_path", {{"path", (dir_ / "gone" / "f").string()}}).get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (dir_ / "gone").string() + " is not there.");

  const auto file = dir_ / "file.txt";
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // command looks for it.
  std::ofstream(file) << "x";
  auto shown = start("reveal_path", {{"path", file.string()}}).get();
  ASSERT_TRUE(shown);
  auto folder = start("reveal_path", {{"path", dir_.string()}}).get();
  ASSERT_TRUE(folder);
  // The file is shown in its folder, never opened; a folder is opened.
  EXPECT_EQ(run_.shell.calls(), (std::vector<std::string>{"show item " + file.string(), "open folder " + dir_.string()}));
}

TEST_F(CommandsTest, FolderCommandsTakeOnlyAFolderFromTheHost) {
  link();
  // The order is start, answer, get: this thread is also the host, so calling get() before
  // answer() would block for good.
  auto null_answer = start("open_project_folder", {{"projectId", "p"}});
  answer(nullptr);
  auto got = null_answer.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the host answered null for a folder");

  auto missing = start("open_session_folder", {{"sessionId", "s"}});
  answer((dir_ / "nope").string());
  got = missing.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (dir_ / "nope").string() + " is not a folder.");

  auto opened = start("open_project_folder", {{"projectId", "p"}});
  answer(dir_.string());
  ASSERT_TRUE(opened.get());
  EXPECT_TRUE(run_.shell.wait_call("open folder " + dir_.string()));

  // A cancelled picker sends nothing and resolves null.
  auto cancelled = start("create_project", {{"cols", 80}, {"rows", 24}}).get();
  // No host reply is scripted for this call, so one that waited for a reply would never have got
  // here.
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
}

TEST_F(CommandsTest, ClientJsonIsReadStrictlyAndWrittenWhole) {
  const auto path = dir_ / "client.json";
  struct Case {
    const char* text;  // nullptr: no file
    std::optional<bool> expected;
  };
  // Only a JSON object with a single boolean dontAsk gives a value. A repeated key is refused even
  // when both values agree, while an unknown key beside it does no harm.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {R"({"dontAsk":null})", std::nullopt},
      {"[]", std::nullopt},
      {R"({"dontAsk":true,"dontAsk":true})", std::nullopt},
      {R"({"dontAsk":"yes"})", std::nullopt},
      {"", std::nullopt},
      {R"({"dontAsk":false,"other":1})", false},
      {R"({"dontAsk":true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "no file");
    // Clears the previous row's file, without which the "no file" row could read a leftover.
    fs::remove(path);
    if (c.text) std::ofstream(path) << c.text;
    EXPECT_EQ(app::read_client_dont_ask(path), c.expected);
    // Reading leaves the file as it was.
    if (c.text) {
      std::ifstream in(path);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
    }
  }
  // The last row left the compact {"dontAsk":true} on disk, so the indented text expected below
  // shows that the file was really rewritten.
  ASSERT_TRUE(app::save_client_dont_ask_file(path));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"dontAsk\": true\n}");
}

TEST_F(CommandsTest, StartHostWakesAWaitingPromptWhateverItsAnswer) {
  std::promise<void> woke;
  std::thread waiter([&] {
    // begin_wait() comes before wait() so that the test thread can see waiting() turn true and
    // answer only after that.
    run_.prompt.begin_wait();
    run_.prompt.wait();
    woke.set_value();
  });
  while (!run_.prompt.waiting()) std::this_thread::yield();
  auto answered = start("start_host", {{"dontAsk", false}}).get();
  ASSERT_TRUE(answered);
  // The answer was dontAsk false, and the waiter must wake all the same.
  EXPECT_EQ(woke.get_future().wait_for(30s), std::future_status::ready);
  waiter.join();
  auto status = start("host_connection", nullptr).get();
  ASSERT_TRUE(status);
  // No loop was started in this test, so this is the state before any connection.
  EXPECT_EQ(*status, (nlohmann::json{{"state", "connecting"}}));
}

TEST_F(CommandsTest, PageCallsGoOnWhileAFolderDialogIsOpen) {
  // The app as the shells build it, its page calls delivered one after another on one thread as a
  // shell delivers them.
  app::VirtualShell shell;
  app::LifecycleOptions life;
  life.reopen_path = fs::path();
  life.log = [](std::string_view) {};
  app::AppCore core(shell, std::move(life));
  app::LoopOptions o;
  o.pipe_name = host_.name();
  o.now = [this] { return clock_.now(); };
  o.sleep = clock_.sleeper();
  // These three stand in for the user's saved choice, the host launch and the owner probe, so no
  // real process is started or inspected.
  o.dont_ask = [] { return std::optional<bool>(true); };
  o.launch_host = [](bool) -> Expected<pid_t> { return unexpected("no host is started here"); };
  o.probe_owner = [] { return std::optional<state::Owner>(); };
  core.start(std::move(o));
  ASSERT_TRUE(host_.accept_hello());
  ASSERT_TRUE(host_.send(wire::HostMsg{welcome()}));
  ASSERT_TRUE(shell.wait_emitted([](const auto& e) { return e.payload.value("state", "") == "connected"; }));

  // Declared after core because its jobs hold a reference to core: it is destroyed, and its thread
  // joined, first.
  app::WindowJobs page_thread;
  // Whatever happens, the dialog is answered before the page's thread is joined.
  struct AnswerAtEnd {
    app::VirtualShell& shell;
    // A failed ASSERT returns early with the dialog still held, and the page's thread could then
    // be stuck behind it.
    ~AnswerAtEnd() { shell.answer_pickers(); }
  } answer_at_end{shell};
  auto call = [&](std::string name, nlohmann::json args) {
    auto done = std::make_shared<std::promise<app::CallOutcome>>();
    // The lambda is mutable so that args can be moved out of the capture when the job runs.
    page_thread.post([&core, done, name = std::move(name), args = std::move(args)]() mutable {
      core.dispatch("terminal-a", name, std::move(args),
                    [done](app::CallOutcome o) { done->set_value(std::move(o)); });
    });
    return done->get_future();
  };

  // Set before the call, so the picker is already held when create_project opens it.
  shell.hold_pickers();
  shell.set_picked_folder(dir_.string());
  auto created = call("create_project", {{"cols", 100}, {"rows", 30}});
  ASSERT_TRUE(shell.wait_call("pick Choose a project folder", false, 20s));

  // With the dialog open, keys and other calls reach the host, in their order, and settle.
  auto typed = call("write_session", {{"sessionId", "s-1"}, {"data", "ls\r"}});
  auto state = call("get_state", nlohmann::json::object());
  const auto write = next_call();
  ASSERT_EQ(write.op, "write_session");
  // Without an id no reply is expected, which is why typed settles below although the host answers
  // only get_state.
  EXPECT_FALSE(write.id);
  EXPECT_EQ(write.args, (nlohmann::json{{"sessionId", "s-1"}, {"data", "ls\r"}}));
  const auto get = next_call();
  ASSERT_EQ(get.op, "get_state");
  ASSERT_TRUE(get.id);
  ASSERT_TRUE(host_.send(wire::HostMsg{wire::host_msg::Reply{*get.id, {{"projects", 0}}, std::nullopt}}));
  ASSERT_EQ(state.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(*state.get(), (nlohmann::json{{"projects", 0}}));
  ASSERT_EQ(typed.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(typed.get());
  // A zero wait only looks: timeout means create_project is still pending behind its dialog.
  EXPECT_EQ(created.wait_for(0s), std::future_status::timeout);

  // The user chooses: the project is created at that folder with the call's grid.
  EXPECT_EQ(shell.answer_pickers(), 1u);
  const auto create = next_call();
  EXPECT_EQ(create.op, "create_project_at");
  EXPECT_EQ(create.label, "terminal-a");
  EXPECT_EQ(create.args, (nlohmann::json{{"path", dir_.string()}, {"cols", 100}, {"rows", 30}}));
  ASSERT_TRUE(create.id);
  ASSERT_TRUE(host_.send(wire::HostMsg{wire::host_msg::Reply{*create.id, "p-1", std::nullopt}}));
  ASSERT_EQ(created.wait_for(20s), std::future_status::ready);
  auto answer = created.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "p-1");
}

TEST_F(CommandsTest, HostCallsWaitWithoutAThreadEachAndSettleWhenTheLinkDrops) {
  link();
  // A host that reads every call and answers none.
  const std::size_t before = thread_count();
  // Together with the folder calls this leaves 80 calls waiting at once, two kinds that both need
  // a host reply.
  constexpr int kForwarded = 64;
  constexpr int kFolders = 16;
  std::vector<std::future<app::CallOutcome>> calls;
  for (int i = 0; i < kForwarded; ++i) calls.push_back(start("get_state", nlohmann::json::object()));
  for (int i = 0; i < kFolders; ++i) calls.push_back(start("open_project_folder", {{"projectId", "p"}}));
  for (int i = 0; i < kForwarded + kFolders; ++i) {
    const auto call = next_call();
    ASSERT_TRUE(call.id) << call.op;
  }
  // The count before was taken once linked, so the loop's own threads are already in it. One
  // thread per waiting call would add 80; only the blocking pool's threads are allowed on top.
  EXPECT_LE(thread_count(), before + app::kBlockingThreads);
  for (auto& c : calls) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout);

  // The link drops: every call is rejected as the host not running, none is left hanging.
  host_.drop();
  for (auto& c : calls) {
    // Waiting with a limit before get() turns a call that never settles into a failure instead of
    // a hung test.
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    auto outcome = c.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "The Pellora host is not running.");
  }
  EXPECT_LE(thread_count(), before + app::kBlockingThreads);
  // The rejected folder calls must not have opened anything in the shell.
  EXPECT_TRUE(run_.shell.calls().empty());
}

}  // namespace
}  // namespace pellora::app_test
