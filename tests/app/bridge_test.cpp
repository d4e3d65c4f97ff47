// The test bridge as a process of its own, spoken to over loopback WebSockets and HTTP: its page
// files and token guard, and a page driving a real `pellora --host` with its keeper and bash.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/debug_log.h"
#include "harness.h"
#include "host_fixture.h"
#include "platform/process.h"

namespace pellora::app_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A blocking WebSocket client with deadlines.
class WsClient {
 public:
  // Opens ws://127.0.0.1:port + target.
  bool open(unsigned short port, const std::string& target) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).expires_after(30s);
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    ws_.handshake(fmt::format("127.0.0.1:{}", port), target, ec);
    beast::get_lowest_layer(ws_).expires_never();
    return !ec;
  }

  bool send(const json& message) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(message.dump()), ec);
    return !ec;
  }

  // The next message, or none at the deadline.
  std::optional<json> read(std::chrono::milliseconds timeout) {
    bool done = false;
    beast::error_code error;
    ws_.async_read(buffer_, [&](beast::error_code ec, std::size_t) {
      error = ec;
      done = true;
    });
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
      beast::get_lowest_layer(ws_).cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (error) return std::nullopt;
    auto text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    auto message = json::parse(text, nullptr, false);
    if (message.is_discarded()) return std::nullopt;
    seen.push_back(message);
    return message;
  }

  // Reads until a message matches, within the deadline.
  std::optional<json> wait_for(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto message = read(left);
      if (!message) return std::nullopt;
      if (pred(*message)) return message;
    }
  }

  // A command and its answer: {"t":"result"...} or {"t":"error"...}.
  std::optional<json> invoke(const std::string& cmd, json args = json::object(), std::chrono::milliseconds timeout = 90s) {
    const std::uint64_t id = ++counter_;
    if (!send({{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}})) return std::nullopt;
    return wait_for(
        [id](const json& m) { return (m["t"] == "result" || m["t"] == "error") && m.value("id", json()) == id; },
        timeout);
  }

  std::vector<json> seen;

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buffer_;
  std::uint64_t counter_ = 0;
};

struct HttpAnswer {
  int status = 0;
  std::string type;
  std::string body;
};

HttpAnswer http_get(unsigned short port, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(30s);
  beast::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1");
  http::write(stream, request, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  if (ec) return {};
  return {static_cast<int>(response.result_int()), std::string(response[http::field::content_type]), response.body()};
}

// The status of a WebSocket upgrade request.
int upgrade_status(unsigned short port, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(30s);
  beast::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return 0;
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(http::field::sec_websocket_version, "13");
  http::write(stream, request, ec);
  if (ec) return 0;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  if (ec) return 0;
  return static_cast<int>(response.result_int());
}

// Node.js, the installed playwright-core and Debian's Chromium, for the browser test; the reason
// when one is missing.
struct BrowserTools {
  std::string node;
  std::string script;
  std::optional<std::string> missing;
};

BrowserTools browser_tools() {
  BrowserTools tools;
  tools.script = PELLORA_SOURCE_DIR "/tests/app/bridge/page_in_chromium.mjs";
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const std::string candidate = std::string(dir) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) {
      tools.node = candidate;
      break;
    }
  }
  if (tools.node.empty()) {
    tools.missing = "Node.js is not installed";
  } else if (!fs::exists(PELLORA_SOURCE_DIR "/node_modules/playwright-core/package.json")) {
    tools.missing = "the npm packages are not installed (npm ci)";
  } else if (::access("/usr/bin/chromium", X_OK) != 0) {
    tools.missing = "/usr/bin/chromium is not installed";
  }
  return tools;
}

class BridgeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    bridge_.kill();
    host_main_test::end_hosts_named_in(keeper_test::read_file(folders_.headless_log()), folders_, 5s);
    host_main_test::kill_processes_inside(folders_.base());
  }

  // Starts the bridge and reads its URL: port, label and token.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{UI_BRIDGE, "127.0.0.1:0", "--print-url", "--keep-environment"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    output_ = folders_.base() + "/ui_bridge.out";
    bridge_ = keeper_test::Process(argv, folders_.env(), output_);
    ASSERT_TRUE(bridge_.started());
    ASSERT_TRUE(keeper_test::wait_file_contains(output_, "&token=", 60s)) << keeper_test::read_file(output_);
    // The URL line ends in a line feed once it is whole.
    std::smatch m;
    std::string text;
    const std::regex url(R"(http://127\.0\.0\.1:(\d+)/index\.html\?label=([^&\s]+)&token=([0-9a-f]{64})\n)");
    for (int i = 0; i < 600 && !std::regex_search(text, m, url); ++i) {
      text = keeper_test::read_file(output_);
      if (!std::regex_search(text, m, url)) keeper_test::wait_file_contains(output_, "\n", 100ms);
    }
    ASSERT_TRUE(std::regex_search(text, m, url)) << text;
    port_ = static_cast<unsigned short>(std::stoi(m[1]));
    label_ = m[2];
    token_ = m[3];
  }

  std::string page_target(const std::string& label) const {
    return fmt::format("/bridge?label={}&token={}", label, token_);
  }

  host_main_test::HostFolders folders_;
  keeper_test::Process bridge_;
  std::string output_;
  unsigned short port_ = 0;
  std::string label_;
  std::string token_;
};

TEST_F(BridgeTest, ServesThePageFilesAndGuardsItsLinksWithTheToken) {
  const fs::path page = fs::path(folders_.base()) / "page";
  fs::create_directories(page / "assets");
  std::ofstream(page / "index.html") << "<!doctype html><title>p</title>";
  std::ofstream(page / "assets" / "app.js") << "export {}";
  std::ofstream(page / "assets" / "app.css") << "body{}";
  std::ofstream(page / "assets" / "font.woff2") << "w";
  std::ofstream(fs::path(folders_.base()) / "secret.txt") << "secret";
  fs::create_symlink(fs::path(folders_.base()) / "secret.txt", page / "link.txt");
  start({"--page", page.string()});

  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html?label=x&token=y", 200, "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "text/javascript; charset=utf-8"},
      {"/assets/app.css", 200, "text/css; charset=utf-8"},
      {"/assets/font.woff2", 200, "font/woff2"},
      {"/assets/missing.js", 404, ""},
      {"/../secret.txt", 404, ""},
      {"/assets/../../secret.txt", 404, ""},
      {"/%2e%2e/secret.txt", 404, ""},
      {"/assets/%2E%2E/index.html", 404, ""},
      {"/link.txt", 404, ""},
      {"/assets", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = http_get(port_, c.target);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.type, c.type);
    }
    EXPECT_EQ(answer.body.find("secret"), std::string::npos);
  }

  std::string bad_token = token_;
  bad_token.back() = bad_token.back() == '0' ? '1' : '0';
  const std::vector<std::string> refused = {
      fmt::format("/bridge?label={}&token={}", label_, bad_token),
      fmt::format("/bridge?label={}&token={}", label_, token_.substr(1)),
      fmt::format("/bridge?label={}", label_),
      fmt::format("/control?token={}", bad_token),
      "/control",
  };
  for (const auto& target : refused) {
    SCOPED_TRACE(target);
    EXPECT_EQ(upgrade_status(port_, target), 403);
    WsClient client;
    EXPECT_FALSE(client.open(port_, target));
  }
  EXPECT_EQ(upgrade_status(port_, "/control?token=" + token_), 101);
  WsClient control;
  ASSERT_TRUE(control.open(port_, "/control?token=" + token_));
  WsClient page_client;
  ASSERT_TRUE(page_client.open(port_, page_target(label_)));
  auto lines = page_client.invoke("wheel_scroll_lines");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (json{{"t", "result"}, {"id", 1}, {"ok", 3}}));
  auto bad = page_client.invoke("copy_text");
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["t"], "error");
  EXPECT_EQ((*bad)["err"].get<std::string>().rfind("invalid arguments for copy_text: ", 0), 0u) << *bad;
  // The clipboard and the picker are the control client's to script.
  ASSERT_TRUE(control.send({{"t", "clipboard"}, {"text", "from control"}}));
  for (int i = 0; i < 100; ++i) {
    auto read = page_client.invoke("read_clipboard");
    ASSERT_TRUE(read);
    if ((*read)["t"] == "result") {
      EXPECT_EQ((*read)["ok"], "from control");
      break;
    }
  }

  // The token is never written to the logs.
  const std::string sync_log = folders_.run() + "/pellora/pellora-sync.log";
  EXPECT_EQ(keeper_test::read_file(sync_log).find(token_), std::string::npos);
  bridge_.kill();
  std::string printed = keeper_test::read_file(output_);
  EXPECT_EQ(host_main_test::count_of(printed, token_), 1u) << printed;
}

TEST_F(BridgeTest, ServesLoopbackOnly) {
  for (const std::string address : {"0.0.0.0:0", "[::]:0"}) {
    SCOPED_TRACE(address);
    const std::string out = folders_.base() + "/refused.out";
    keeper_test::Process refused({UI_BRIDGE, address, "--print-url"}, folders_.env(), out);
    ASSERT_TRUE(refused.started());
    EXPECT_EQ(refused.wait(60s), std::optional<int>(1));
    EXPECT_NE(keeper_test::read_file(out).find("is not a loopback address"), std::string::npos)
        << keeper_test::read_file(out);
    EXPECT_EQ(keeper_test::read_file(out).find("token="), std::string::npos);
  }
}

TEST_F(BridgeTest, APageDrivesARealHostThroughTheBridge) {
  start();
  WsClient control;
  ASSERT_TRUE(control.open(port_, "/control?token=" + token_));
  WsClient page;
  ASSERT_TRUE(page.open(port_, page_target(label_)));
  const auto state_is = [](const std::string& state) {
    return [state](const json& m) {
      return m["t"] == "event" && m["name"] == "host-connection" && m["payload"]["state"] == state;
    };
  };

  // No host: the page is asked, then starts one.
  auto status = page.invoke("host_connection");
  ASSERT_TRUE(status);
  if ((*status)["ok"]["state"] != "missing") {
    ASSERT_TRUE(page.wait_for(state_is("missing"))) << (*status);
  }
  auto started = page.invoke("start_host", {{"dontAsk", false}});
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["t"], "result");
  ASSERT_TRUE(page.wait_for(state_is("connected"))) << keeper_test::read_file(folders_.headless_log());
  EXPECT_FALSE(fs::exists(folders_.data() + "/pellora/client.json"));

  // A second page of another window.
  const std::string other_label = "terminal-other";
  WsClient other;
  ASSERT_TRUE(other.open(port_, page_target(other_label)));

  std::string project;
  for (int i = 0; i < 600 && project.empty(); ++i) {
    auto view = page.invoke("get_state");
    ASSERT_TRUE(view);
    ASSERT_EQ((*view)["t"], "result") << *view;
    const auto& ok = (*view)["ok"];
    if (ok.contains("currentProjectId") && ok["currentProjectId"].is_string()) {
      project = ok["currentProjectId"];
    } else {
      page.wait_for([](const json& m) { return m["t"] == "event" && m["name"] == "desktop-state"; }, 100ms);
    }
  }
  ASSERT_FALSE(project.empty()) << keeper_test::read_file(folders_.headless_log());
  auto session = page.invoke("create_session", {{"projectId", project}, {"shellId", nullptr}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(session);
  ASSERT_EQ((*session)["t"], "result") << *session;
  const std::string id = (*session)["ok"]["id"];
  auto attached = page.invoke("attach_session", {{"sessionId", id}, {"cols", 80}, {"rows", 24}, {"claim", true}});
  ASSERT_TRUE(attached);
  ASSERT_EQ((*attached)["t"], "result") << *attached;
  auto typed = page.invoke("write_session", {{"sessionId", id}, {"data", "echo pellora-$((6*7))\r"}});
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, (json{{"t", "result"}, {"id", (*typed)["id"]}, {"ok", nullptr}}));

  // The output arrives as events whose offsets follow each other without a gap.
  std::string output;
  std::optional<std::uint64_t> next;
  auto answer = page.wait_for([&](const json& m) {
    if (m["t"] != "event" || m["name"] != "desktop-data" || m["payload"]["sessionId"] != id) return false;
    const std::uint64_t offset = m["payload"]["offset"];
    const std::string data = m["payload"]["data"];
    if (next) {
      EXPECT_EQ(offset, *next) << "a gap or an overlap before " << data;
    }
    next = offset + data.size();
    output += data;
    return output.find("pellora-42") != std::string::npos;
  });
  EXPECT_TRUE(answer) << output;

  // Another window's page saw none of it: everything sent before its own answer has arrived.
  ASSERT_TRUE(other.invoke("wheel_scroll_lines"));
  for (const auto& m : other.seen) {
    EXPECT_FALSE(m["t"] == "event" && m["name"] == "desktop-data" && m["payload"]["sessionId"] == id) << m;
  }

  // The host killed: "lost", then the keeper's next host, "connected" and a reload of the page.
  auto owners = host_main_test::wait_host_owners(folders_.headless_log(), 1);
  ASSERT_EQ(owners.size(), 1u);
  ASSERT_TRUE(host_main_test::pin_host(owners.front(), folders_).signal(SIGKILL));
  ASSERT_TRUE(page.wait_for(state_is("lost")));
  const std::size_t lost_at = page.seen.size();
  // "connected" comes first, then the reload.
  ASSERT_TRUE(page.wait_for([](const json& m) { return m["t"] == "reload"; }))
      << keeper_test::read_file(folders_.headless_log());
  EXPECT_TRUE(std::any_of(page.seen.begin() + static_cast<std::ptrdiff_t>(lost_at), page.seen.end(),
                          state_is("connected")));
  auto again = page.invoke("get_state");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["t"], "result") << *again;

  // A relaunch is reported, not run; the windows close (and their pages with them) and the app exits.
  ASSERT_TRUE(page.send({{"t", "invoke"}, {"id", 999}, {"cmd", "restart_ui"}, {"args", json::object()}}));
  auto spawn = control.wait_for([](const json& m) { return m["t"] == "spawn"; });
  ASSERT_TRUE(spawn);
  EXPECT_EQ((*spawn)["argv"], (json{keeper_test::pellora_exe(), "--relaunched-from", std::to_string(bridge_.pid()),
                                    "--keep-environment"}));
  EXPECT_TRUE(control.wait_for([](const json& m) { return m["t"] == "exit"; }));
  const auto reopen = keeper_test::read_file(folders_.data() + "/pellora/reopen.json");
  EXPECT_NE(reopen.find(project), std::string::npos) << reopen;
}

// The built-in page in a real browser: no host ("missing"), its Start host button, a line typed
// into its pane running in bash, and a wrong token refused.
TEST_F(BridgeTest, ThePageInChromiumStartsTheHostAndRunsALine) {
  const auto tools = browser_tools();
  if (tools.missing) GTEST_SKIP() << *tools.missing;
  start();
  const std::string url = fmt::format("http://127.0.0.1:{}/index.html?label={}&token={}", port_, label_, token_);
  const std::string out = folders_.base() + "/chromium.out";
  keeper_test::Process browser({tools.node, tools.script, url}, folders_.env(), out);
  ASSERT_TRUE(browser.started());
  EXPECT_EQ(browser.wait(180s), 0) << keeper_test::read_file(out) << keeper_test::read_file(output_);
  const std::string said = keeper_test::read_file(out);
  for (const char* step : {"page: a wrong token is refused with 403", "page: the host is missing",
                           "page: Start host connected it", "page: the pane shows pellora-42"}) {
    EXPECT_NE(said.find(step), std::string::npos) << step << "\n" << said;
  }
}

// The built-in page with a stored light theme and zoom 110: both are in place, and its chrome is
// painted in that theme, when it first renders (page_start_in_chromium.mjs says each step).
TEST_F(BridgeTest, ThePageStartsWithItsStoredThemeAndZoomInChromium) {
  const auto tools = browser_tools();
  if (tools.missing) GTEST_SKIP() << *tools.missing;
  start();
  const std::string url = fmt::format("http://127.0.0.1:{}/index.html?label={}&token={}", port_, label_, token_);
  const std::string out = folders_.base() + "/chromium.out";
  keeper_test::Process browser({tools.node, PELLORA_SOURCE_DIR "/tests/app/bridge/page_start_in_chromium.mjs", url},
                               folders_.env(), out);
  ASSERT_TRUE(browser.started());
  EXPECT_EQ(browser.wait(180s), 0) << keeper_test::read_file(out) << keeper_test::read_file(output_);
  const std::string said = keeper_test::read_file(out);
  for (const char* step : {"start: a stored light theme is on the document when the page first renders",
                           "start: the title bar and the status line are painted in the light theme at the first render",
                           "start: a stored zoom of 110 is the first thing the page asks of its window"}) {
    EXPECT_NE(said.find(step), std::string::npos) << step << "\n" << said;
  }
}

// The built-in page as a new user with a light desktop meets it, with a real host: the start offer
// and the host starting, a line typed meanwhile run in the first terminal, the project's name in
// the status line, the chrome drawn light, and the chosen tab kept across a reload and a host
// takeover (page_host_start_in_chromium.mjs says each step).
TEST_F(BridgeTest, ThePageStartsTheHostKeepsEarlyKeysAndItsTabInChromium) {
  const auto tools = browser_tools();
  if (tools.missing) GTEST_SKIP() << *tools.missing;
  start();
  const std::string url = fmt::format("http://127.0.0.1:{}/index.html?label={}&token={}", port_, label_, token_);
  const std::string out = folders_.base() + "/chromium.out";
  keeper_test::Process browser(
      {tools.node, PELLORA_SOURCE_DIR "/tests/app/bridge/page_host_start_in_chromium.mjs", url, keeper_test::pellora_exe()},
      folders_.env(), out);
  ASSERT_TRUE(browser.started());
  EXPECT_EQ(browser.wait(600s), 0) << keeper_test::read_file(out) << keeper_test::read_file(output_);
  const std::string said = keeper_test::read_file(out);
  for (const char* step : {"host-start: a missing host is offered: \"Pellora host is not running\"",
                           "host-start: pressing Start host shows the host starting",
                           "host-start: a line typed while the host started ran in the first terminal",
                           "host-start: the status line reads ",
                           "host-start: the title bar, status line and tab bar are drawn light",
                           "host-start: after a reload the page shows the tab chosen before",
                           "host-start: after another host took over the reloaded page shows the tab chosen before"}) {
    EXPECT_NE(said.find(step), std::string::npos) << step << "\n" << said;
  }
}

// The page's test build, made by Vite into a folder of this test's own (other builds of the page may
// run meanwhile); the reason when the tools for it are missing.
class BridgePageTest : public BridgeTest {
 protected:
  void SetUp() override {
    tools_ = browser_tools();
    if (!tools_.missing && !fs::exists(PELLORA_SOURCE_DIR "/node_modules/vite/package.json")) {
      tools_.missing = "the npm packages are not installed (npm ci)";
    }
  }

  // Builds the page, starts the bridge on it and returns the page's URL.
  std::string build_and_serve() {
    const std::string page = folders_.base() + "/page";
    const std::string built = folders_.base() + "/vite.out";
    keeper_test::Process vite({tools_.node, PELLORA_SOURCE_DIR "/node_modules/vite/bin/vite.js", "build", "--mode",
                               "test", "--config", PELLORA_SOURCE_DIR "/vite.config.ts", "--logLevel", "error",
                               "--bypass-lock"},
                              folders_.env({"PELLORA_WEB_OUT=" + page}), built);
    EXPECT_TRUE(vite.started());
    EXPECT_EQ(vite.wait(300s), 0) << keeper_test::read_file(built);
    start({"--page", page});
    return fmt::format("http://127.0.0.1:{}/index.html?label={}&token={}", port_, label_, token_);
  }

  // Runs a browser script on the page and checks that it said every step.
  void run_script(const std::string& script, std::vector<std::string> args, const std::vector<std::string>& steps) {
    const std::string out = folders_.base() + "/browser.out";
    args.insert(args.begin(), {tools_.node, PELLORA_SOURCE_DIR "/tests/app/bridge/" + script});
    keeper_test::Process browser(args, folders_.env(), out);
    ASSERT_TRUE(browser.started());
    EXPECT_EQ(browser.wait(600s), 0) << keeper_test::read_file(out) << keeper_test::read_file(output_);
    const std::string said = keeper_test::read_file(out);
    for (const auto& step : steps) {
      EXPECT_NE(said.find(step), std::string::npos) << step << "\n" << said;
    }
  }

  BrowserTools tools_;
};

// The page's test build in Chromium at 800x600 through the bridge, with a real host, keeper and
// bash: the grid bash sees, a command's output, output across a reload and a remount, a resize, the
// host killed, and a failed attach (page_end_to_end.mjs says each step).
TEST_F(BridgePageTest, ThePageEndToEndInChromium) {
  if (tools_.missing) GTEST_SKIP() << *tools_.missing;
  const std::string url = build_and_serve();
  ASSERT_FALSE(HasFailure());
  run_script("page_end_to_end.mjs", {url, folders_.headless_log()},
             {
                 "e2e: stty size gives the pane's grid",
                 "e2e: the pane shows pellora-42",
                 "e2e: another window's page hears none of this window's output",
                 "e2e: a page reloaded during seq 1 30000 shows each number once, in order",
                 "e2e: a view remounted during seq 1 30000 shows each number once, in order",
                 "e2e: a view remounted at rest takes a delta and its screen is intact",
                 "e2e: resizing to 1000x700 sends one resize and stty size follows",
                 "e2e: after kill -9 of the host the reloaded page keeps its last 20 rows",
                 "e2e: a failed attach writes the failure line and nothing more",
             });
}

// The page's test build in Chromium with a second viewer of its session on a socket of its own:
// the page follows the grid that viewer claims and claims it back on a click; a hidden, inactive
// pane answers its program's cursor query but sends no keys (page_grid_following.mjs says each
// step).
TEST_F(BridgePageTest, ThePageFollowsAnotherViewersGridInChromium) {
  if (tools_.missing) GTEST_SKIP() << *tools_.missing;
  const std::string url = build_and_serve();
  ASSERT_FALSE(HasFailure());
  run_script("page_grid_following.mjs", {url},
             {
                 "grid: after another viewer's claim stty size gives 60 200",
                 "grid: a click in the pane claims it back and stty size follows the pane's grid",
                 "grid: a hidden, inactive pane answers the cursor query",
                 "grid: keys fed to the hidden pane's terminal are dropped",
             });
}

}  // namespace
}  // namespace pellora::app_test
