// The page's local commands and client.json on the virtual shell, with a scripted host answering
// the host calls they make.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app_commands.h"
#include "app/client_settings.h"
#include "common/atomic_file.h"
#include "loop_fixture.h"

namespace pellora::app_test {
namespace {

namespace fs = std::filesystem;

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() : host_(fmt::format("app-commands-{}", ::getpid())) {
    dir_ = fs::temp_directory_path() / fmt::format("pellora-app-commands-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~CommandsTest() override { fs::remove_all(dir_); }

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
    auto done = std::make_shared<std::promise<app::CallOutcome>>();
    app::dispatch_command(commands_, "w", name, std::move(args),
                          [done](app::CallOutcome o) { done->set_value(std::move(o)); });
    return done->get_future();
  }
  // Answers the next host call with `ok`.
  void answer(const nlohmann::json& ok) {
    auto msg = host_.read_message();
    ASSERT_TRUE(msg);
    auto* call = std::get_if<wire::client_msg::Call>(&msg->msg);
    ASSERT_TRUE(call && call->id);
    ASSERT_TRUE(host_.send(wire::HostMsg{wire::host_msg::Reply{*call->id, ok, std::nullopt}}));
  }

  fs::path dir_;
  FakeClock clock_;
  ScriptedHost host_;
  LoopRun run_;
  app::CommandContext commands_{&run_.link, run_.prompt, run_.shell, nullptr};
};

TEST_F(CommandsTest, LocalCommandsCheckTheirArgumentsAndPaths) {
  auto copied = start("copy_text", nlohmann::json::object()).get();
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().rfind("invalid arguments for copy_text: ", 0), 0u) << copied.error();

  auto lines = start("wheel_scroll_lines", nullptr).get();
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, 3);

  auto bare = start("reveal_path", {{"path", "x"}}).get();
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "x has no folder to open it from.");

  auto gone = start("reveal_path", {{"path", (dir_ / "gone" / "f").string()}}).get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (dir_ / "gone").string() + " is not there.");

  const auto file = dir_ / "file.txt";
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
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
}

TEST_F(CommandsTest, ClientJsonIsReadStrictlyAndWrittenWhole) {
  const auto path = dir_ / "client.json";
  struct Case {
    const char* text;  // nullptr: no file
    std::optional<bool> expected;
  };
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
    fs::remove(path);
    if (c.text) std::ofstream(path) << c.text;
    EXPECT_EQ(app::read_client_dont_ask(path), c.expected);
    // Reading leaves the file as it was.
    if (c.text) {
      std::ifstream in(path);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
    }
  }
  ASSERT_TRUE(app::save_client_dont_ask_file(path));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"dontAsk\": true\n}");
}

TEST_F(CommandsTest, StartHostWakesAWaitingPromptWhateverItsAnswer) {
  std::promise<void> woke;
  std::thread waiter([&] {
    run_.prompt.begin_wait();
    run_.prompt.wait();
    woke.set_value();
  });
  while (!run_.prompt.waiting()) std::this_thread::yield();
  auto answered = start("start_host", {{"dontAsk", false}}).get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(woke.get_future().wait_for(30s), std::future_status::ready);
  waiter.join();
  auto status = start("host_connection", nullptr).get();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (nlohmann::json{{"state", "connecting"}}));
}

}  // namespace
}  // namespace pellora::app_test
