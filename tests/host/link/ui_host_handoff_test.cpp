// Programs started through `pellora --terminal-exec` next to a real `pellora --host` with its keeper
// and the stand-in app: each is handed to the host as a session of its folder's project, shows its
// output, ends with its code (the starter ends with the same code), and the app is asked to show it.
// What the starter refuses on its own starts no session, and connections that say nothing hold no
// thread of the host. The probe role refuses every handoff.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/first_instance.h"
#include "platform/pidfd_syscalls.h"
#include "platform/pty.h"
#include "platform/unique_fd.h"
#include "probes.h"
#include "ui_host_fixture.h"
#include "wire/handoff_link.h"

namespace pellora::ui_test {
namespace {

class UiHostHandoff : public UiHostTest {
 protected:
  // Starts `pellora --terminal-exec ARGS` on the test's folders; its output goes to `out`.
  Process start_exec(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> argv{keeper_test::pellora_exe(), "--terminal-exec"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process(argv, folders_.env(), out);
  }
  std::string out_path(const std::string& name) const { return folders_.base() + "/" + name + ".out"; }

  json view(AppProcess& app) {
    const std::uint64_t id = next_id_++;
    EXPECT_TRUE(app.send(call_line(id, "get_state", json::object()).dump()));
    auto reply = app.reply(id);
    return reply ? (*reply)["ok"] : json();
  }
  // The session titled `title` that is not among `known`, once it shows up and, when asked, has
  // ended.
  json wait_session(AppProcess& app, const std::string& title, const std::vector<std::string>& known,
                    bool ended) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    json last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = view(app);
      for (const auto& s : last["sessions"]) {
        if (s["title"] != title) continue;
        if (std::find(known.begin(), known.end(), s["id"].get<std::string>()) != known.end()) continue;
        if (!ended || s["status"] == "exited") return s;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no session " << title << "\n" << last["sessions"].dump() << "\n" << host_log();
    return nullptr;
  }
  std::vector<std::string> session_ids(AppProcess& app) {
    std::vector<std::string> out;
    const json state = view(app);
    for (const auto& s : state["sessions"]) out.push_back(s["id"]);
    return out;
  }
  // Waits until the host has surfaced the handed session in a window: the "desktop-focus-session"
  // event that names it, seen earlier or still to come. The host moves the window to the session's
  // project on a thread of its own before it sends the event, so until then an attach from the
  // window may find it showing another project.
  bool wait_surfaced(AppProcess& app, const std::string& session) {
    auto names_it = [&session](const json& j) {
      return j.is_object() && j.value("t", "") == "event" &&
             j.value("event", "") == "desktop-focus-session" && j.contains("payload") &&
             j["payload"].is_object() && j["payload"].value("sessionId", "") == session;
    };
    for (const auto& line : app.seen()) {
      if (names_it(json::parse(line, nullptr, false))) return true;
    }
    return app.until(names_it, 60s).has_value();
  }
  // The session's whole output so far, through an attach, until `text` has come.
  std::string output_until(AppProcess& app, const std::string& session, const std::string& text) {
    const json attached = attach(app, session, next_id_++);
    if (!attached.is_object()) return "";
    std::string all;
    for (const auto& seg : attached["segments"]) all += seg["data"].get<std::string>();
    if (all.find(text) != std::string::npos) return all;
    std::string more;
    read_output_until(app, session, attached["endOffset"], text, &more);
    return all + more;
  }

  std::uint64_t next_id_ = 500;
};

TEST_F(UiHostHandoff, AHandedProgramBecomesASessionOfItsFolderAndEndsWithItsCode) {
  start_host(1, {});
  ASSERT_TRUE(host_main_test::wait_count(folders_.headless_log(), "serving pellora-handoff-", 1, 60s))
      << host_log();
  AppProcess& app = link_app_shown("launch");
  const std::string home = current_project(app);
  ASSERT_FALSE(home.empty());

  // From "/": the home folder's project; the starter ends with the program's code.
  Process from_root = start_exec({"--dir=/", "--", "sh", "-c", "echo hi; exit 4"}, out_path("root"));
  EXPECT_TRUE(app.until([](const json& j) {
    return j.is_object() && j.value("t", "") == "event" && j.value("event", "") == "desktop-focus-session";
  })) << host_log();
  EXPECT_EQ(from_root.wait(60s), std::optional<int>(4)) << keeper_test::read_file(out_path("root"));
  const json ended = wait_session(app, "sh", {}, true);
  ASSERT_TRUE(ended.is_object());
  EXPECT_EQ(ended["projectId"], home);
  EXPECT_EQ(ended["exitCode"], 4);
  const std::string text = output_until(app, ended["id"], "Terminal exited with status 4");
  EXPECT_NE(text.find("hi"), std::string::npos) << text;

  // From a subfolder of a saved project: that project.
  const std::string saved_path = folders_.base() + "/orchard";
  std::filesystem::create_directories(saved_path + "/trees");
  ASSERT_TRUE(app.send(call_line(40, "create_project_at", {{"path", saved_path}, {"cols", 80}, {"rows", 24}}).dump()));
  auto made = app.reply(40);
  ASSERT_TRUE(made && (*made)["err"].is_null()) << (made ? made->dump() : "no reply");
  const std::string saved = (*made)["ok"]["id"];
  auto known = session_ids(app);
  Process from_sub = start_exec({"--dir=" + saved_path + "/trees", "--", "sh", "-c", "exit 3"},
                                out_path("sub"));
  EXPECT_EQ(from_sub.wait(60s), std::optional<int>(3)) << keeper_test::read_file(out_path("sub"));
  const json joined = wait_session(app, "sh", known, true);
  ASSERT_TRUE(joined.is_object());
  EXPECT_EQ(joined["projectId"], saved);
  EXPECT_EQ(joined["cwd"], saved_path + "/trees");
  // Surfaced before the next program comes, so that the window ends on the newest one's project.
  EXPECT_TRUE(wait_surfaced(app, joined["id"])) << host_log();

  // A program's own arguments are its own, even those that name roles. (A session that ends with 0
  // closes, so this one ends with 9 to stay listed.)
  known = session_ids(app);
  Process printer = start_exec({"--title=printer", "--", "sh", "-c", "printf '%s\\n' \"$@\"; exit 9", "sh",
                                "--host", "--rpc-probe", "-EMBEDDING"},
                               out_path("printf"));
  EXPECT_EQ(printer.wait(60s), std::optional<int>(9)) << keeper_test::read_file(out_path("printf"));
  const json printed = wait_session(app, "printer", known, true);
  ASSERT_TRUE(printed.is_object());
  EXPECT_TRUE(wait_surfaced(app, printed["id"])) << host_log();
  const std::string words = output_until(app, printed["id"], "-EMBEDDING");
  EXPECT_NE(words.find("--host\r\n--rpc-probe\r\n-EMBEDDING"), std::string::npos) << words;

  // The keeper keeps the console: a window's size reaches the program, and typed input does.
  known = session_ids(app);
  Process sizer = start_exec(
      {"--", "sh", "-c", "while read x; do stty size; [ \"$x\" = q ] && exit 5; done"}, out_path("size"));
  const json sizing = wait_session(app, "sh", known, false);
  ASSERT_TRUE(sizing.is_object());
  const std::string sizing_id = sizing["id"];
  EXPECT_TRUE(wait_surfaced(app, sizing_id)) << host_log();
  const json attached = attach(app, sizing_id, 60);
  ASSERT_TRUE(attached.is_object());
  ASSERT_TRUE(app.send(call_line(61, "resize_session",
                                 {{"sessionId", sizing_id}, {"cols", 120}, {"rows", 40}, {"claim", true}})
                           .dump()));
  ASSERT_TRUE(app.reply(61));
  std::uint64_t next = attached["endOffset"];
  std::string seen;
  const auto size_deadline = std::chrono::steady_clock::now() + 60s;
  while (seen.find("40 120") == std::string::npos && std::chrono::steady_clock::now() < size_deadline) {
    ASSERT_TRUE(app.send(call_line(std::nullopt, "write_session", {{"sessionId", sizing_id}, {"data", "\r"}}).dump()));
    std::string chunk;
    next = read_output_until(app, sizing_id, next, " ", &chunk);
    seen += chunk;
  }
  EXPECT_NE(seen.find("40 120"), std::string::npos) << seen;
  ASSERT_TRUE(app.send(call_line(std::nullopt, "write_session", {{"sessionId", sizing_id}, {"data", "q\r"}}).dump()));
  EXPECT_EQ(sizer.wait(60s), std::optional<int>(5)) << keeper_test::read_file(out_path("size"));
  const json sized = wait_session(app, "sh", known, true);
  EXPECT_EQ(sized["exitCode"], 5);

  // A program that cannot start: the starter says why, ends with 127 and hands nothing over.
  known = session_ids(app);
  Process missing = start_exec({"--", "/nonexistent"}, out_path("missing"));
  EXPECT_EQ(missing.wait(60s), std::optional<int>(127));
  EXPECT_EQ(keeper_test::read_file(out_path("missing")),
            "pellora: /nonexistent: No such file or directory\n");
  EXPECT_EQ(session_ids(app), known);
}

// Keeper sessions outlive the host: killed with SIGKILL while a handed program runs, the host is
// started again by the keeper and finds the session there, with the same program; the program's
// code reaches the session (through the keeper, which holds the starter's conversation) and the
// starter.
TEST_F(UiHostHandoff, AHandedProgramOutlivesAKilledHostAndItsCodeStillArrives) {
  start_host(1, {});
  ASSERT_TRUE(host_main_test::wait_count(folders_.headless_log(), "serving pellora-handoff-", 1, 60s))
      << host_log();
  AppProcess& app = link_app_shown("launch");
  const std::string go = folders_.base() + "/go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  Process starter = start_exec({"--title=crash", "--", "sh", "-c", "echo up; read x < \"$0\"; exit 5", go},
                               out_path("crash"));
  const json running = wait_session(app, "crash", {}, false);
  ASSERT_TRUE(running.is_object());
  const std::string id = running["id"];
  ASSERT_TRUE(keeper_test::wait_file_contains(folders_.log_path(),
                                              "adopted a default-terminal console id=" + id, 60s))
      << keeper_test::read_file(folders_.log_path());
  const auto programs = keeper_test::process_children(starter.pid());
  ASSERT_EQ(programs.size(), 1u);
  const pid_t program = programs[0];

  hosts_.back().kill();
  ASSERT_TRUE(host_main_test::wait_count(folders_.log_path(), "app connected pid=", 2, 60s))
      << keeper_test::read_file(folders_.log_path());
  // The host the keeper started is not this test's child: ended by its pid when the test ends.
  const std::string keeper_log = keeper_test::read_file(folders_.log_path());
  const auto last = keeper_log.rfind("app connected pid=");
  const pid_t relaunched = std::stoi(keeper_log.substr(last + std::string("app connected pid=").size()));
  keeper_test::KillOnExit end_relaunched(relaunched, folders_.base());
  ASSERT_TRUE(host_main_test::wait_count(folders_.headless_log(), "serving pellora-ui-", 2, 60s)) << host_log();

  AppProcess& again = link_app_shown("launch");
  const json kept = wait_session(again, "crash", {}, false);
  ASSERT_TRUE(kept.is_object());
  EXPECT_EQ(kept["id"], id);
  EXPECT_TRUE(keeper_test::process_running(program));
  EXPECT_EQ(keeper_test::process_children(starter.pid()), std::vector<pid_t>{program});

  {
    platform::UniqueFd fifo(::open(go.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fifo);
    ASSERT_EQ(::write(fifo.get(), "\n", 1), 1);
  }
  EXPECT_EQ(starter.wait(60s), std::optional<int>(5)) << keeper_test::read_file(out_path("crash"));
  const json ended = wait_session(again, "crash", {}, true);
  ASSERT_TRUE(ended.is_object());
  EXPECT_EQ(ended["id"], id);
  EXPECT_EQ(ended["exitCode"], 5);
}

// A connection to the handoff socket of the test's folders, from this process.
struct HandoffConnection {
  boost::asio::io_context io;
  std::optional<platform::LinkConnection> link;
  int fd() { return link->socket.native_handle(); }
};

std::unique_ptr<HandoffConnection> connect_handoff(const HostFolders& folders) {
  auto c = std::make_unique<HandoffConnection>();
  const std::string path = fmt::format("{}/pellora-handoff-{}", folders.link_folder(), ::geteuid());
  boost::asio::local::stream_protocol::socket socket(c->io);
  boost::system::error_code ec;
  socket.connect(boost::asio::local::stream_protocol::endpoint(path), ec);
  if (ec) return nullptr;
  c->link.emplace(platform::LinkConnection{std::move(socket), {}});
  return c;
}

// The host's answer on a connection: the refusal's text, "adopted", "end" or "timeout".
std::string answer_of(int fd) {
  wire::HandoffReader reader(fd);
  auto got = reader.next(std::chrono::steady_clock::now() + 30s);
  if (auto* m = std::get_if<wire::HandoffReader::Message>(&got)) {
    if (auto* refused = std::get_if<wire::HandoffMsg::Refused>(&m->msg.msg)) return refused->error;
    if (std::holds_alternative<wire::HandoffMsg::Adopted>(m->msg.msg)) return "adopted";
    return "another message";
  }
  if (std::holds_alternative<wire::HandoffReader::End>(got)) return "end";
  if (std::holds_alternative<wire::HandoffReader::Timeout>(got)) return "timeout";
  return std::get<std::string>(got);
}

platform::UniqueFd open_pty_master() {
  platform::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master) {
    ::grantpt(master.get());
    ::unlockpt(master.get());
  }
  return master;
}

// A process of this test for a handoff's pidfd: `sleep`, killed when dropped.
struct Sleeper {
  Sleeper() {
    std::vector<std::string> argv{"/bin/sleep", "300"};
    process = Process(argv, {}, "/dev/null");
    pidfd.reset(platform::detail::sys_pidfd_open(process.pid()));
  }
  Process process;
  platform::UniqueFd pidfd;
};

// What the socket refuses, each on a connection of its own, and then (when `accepted` is given) a
// real console, answered with that text.
void expect_refusals(const HostFolders& folders, const std::optional<std::string>& accepted) {
  const wire::HandoffMsg handoff{wire::HandoffMsg::Handoff{"t", std::nullopt}};
  Sleeper sleeper;
  platform::UniqueFd master = open_pty_master();
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  platform::UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  ASSERT_TRUE(sleeper.pidfd && master);
  const int pidfd = sleeper.pidfd.get();
  struct Case {
    const char* name;
    std::string raw;  // sent as it stands when not empty
    std::vector<int> fds;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"another message", wire::to_json_text(wire::HandoffMsg{wire::HandoffMsg::Exited{3}}), {},
       "not a handoff message"},
      {"no json", "{nope", {}, "not a handoff message"},
      {"one fd", "", {master.get()}, "the handoff carried 1 descriptors, not 2"},
      {"three fds", "", {master.get(), pidfd, pipe_read.get()}, "the handoff carried 3 descriptors, not 2"},
      {"pipe as terminal", "", {pipe_read.get(), pidfd}, "the handoff's terminal is not a PTY master"},
      {"pipe as process", "", {master.get(), pipe_read.get()}, "the handoff's process is not a pidfd"},
  };
  if (accepted) cases.push_back({"a console", "", {master.get(), pidfd}, *accepted});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connect_handoff(folders);
    ASSERT_TRUE(conn);
    if (!c.raw.empty()) {
      std::vector<std::uint8_t> payload(c.raw.begin(), c.raw.end());
      auto frame = wire::encode_frame(1, payload);
      ASSERT_TRUE(frame);
      ASSERT_EQ(::write(conn->fd(), frame->data(), frame->size()), static_cast<ssize_t>(frame->size()));
    } else {
      ASSERT_TRUE(wire::handoff_send(conn->fd(), handoff, c.fds).has_value());
    }
    EXPECT_EQ(answer_of(conn->fd()), c.answer);
  }
}

std::size_t fd_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// What each descriptor of a process is open on, for failure messages.
std::string fd_listing(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    out += fmt::format("{} -> {}\n", it->path().filename().string(), target.string());
  }
  return out;
}

// Waits until the process holds at most `limit` descriptors; the count then.
std::size_t wait_fd_count_at_most(pid_t pid, std::size_t limit) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::size_t n = fd_count(pid);
  while (n > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    n = fd_count(pid);
  }
  return n;
}

// The threads a process runs, from its status.
std::size_t thread_count(pid_t pid) {
  std::istringstream in(keeper_test::read_file(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Hands the host a console of this process (a fresh PTY, `sleeper` as its program) on a connection
// that the caller keeps: the host's answer.
std::string hand_console(const HostFolders& folders, const Sleeper& sleeper,
                         std::vector<std::unique_ptr<HandoffConnection>>& kept) {
  platform::UniqueFd master = open_pty_master();
  auto conn = connect_handoff(folders);
  if (!master || !conn) return "no console or connection";
  const int fds[] = {master.get(), sleeper.pidfd.get()};
  if (!wire::handoff_send(conn->fd(), wire::HandoffMsg{wire::HandoffMsg::Handoff{"held", "/"}}, fds)) {
    return "not sent";
  }
  const std::string answer = answer_of(conn->fd());
  kept.push_back(std::move(conn));
  return answer;
}

// A hundred connections that say nothing cost the host no thread while they wait for their
// message: a console handed after them is adopted, and the host runs about as many threads as it
// did before they came.
TEST_F(UiHostHandoff, SilentConnectionsHoldNoThreadsOfTheHost) {
  start_host(1, {});
  ASSERT_TRUE(host_main_test::wait_count(folders_.headless_log(), "serving pellora-handoff-", 1, 60s))
      << host_log();
  ASSERT_TRUE(host_main_test::wait_count(folders_.headless_log(), "app listener on 127.0.0.1:", 1, 60s))
      << host_log();
  link_app_shown("launch");
  const pid_t host = hosts_.back().pid();
  Sleeper sleeper;
  ASSERT_TRUE(sleeper.pidfd);
  std::vector<std::unique_ptr<HandoffConnection>> kept;
  // A first console, so that what adopting one starts is there before the count.
  ASSERT_EQ(hand_console(folders_, sleeper, kept), "adopted") << host_log();
  const std::size_t before = thread_count(host);
  ASSERT_GT(before, 0u);

  std::vector<std::unique_ptr<HandoffConnection>> silent;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(connect_handoff(folders_));
    ASSERT_TRUE(silent.back());
  }
  // Accepted in order: once this one is answered, the host has taken every silent one.
  ASSERT_EQ(hand_console(folders_, sleeper, kept), "adopted") << host_log();
  const std::size_t during = thread_count(host);
  // The second console's session brings a few threads of its own; a thread per silent connection
  // would bring a hundred more.
  EXPECT_LT(during, before + 30) << "before " << before << ", with the silent connections " << during;
}

TEST_F(UiHostHandoff, TheSocketRefusesWhatIsNotAConsoleKeepsNoneOfItAndCutsSilence) {
  start_host(1, {});
  ASSERT_TRUE(host_main_test::wait_count(folders_.headless_log(), "serving pellora-handoff-", 1, 60s))
      << host_log();
  const pid_t host = hosts_.back().pid();
  // The count is taken once the host has opened what it keeps for good: the device listener is the
  // last of its services to start, on a thread of its own.
  ASSERT_TRUE(host_main_test::wait_count(folders_.headless_log(), "app listener on 127.0.0.1:", 1, 60s))
      << host_log();
  const std::size_t before = fd_count(host);
  const std::string listing = fd_listing(host);
  // Silent from the start: cut after its 10 s while the others are answered. Connections are
  // accepted in order, so once the others are answered the host holds this one.
  auto silent = connect_handoff(folders_);
  ASSERT_TRUE(silent);
  expect_refusals(folders_, std::nullopt);
  // Every descriptor a refused handoff brought is closed again.
  EXPECT_LE(wait_fd_count_at_most(host, before + 1), before + 1)
      << "before:\n" << listing << "now:\n" << fd_listing(host);
  EXPECT_EQ(answer_of(silent->fd()), "end");
  EXPECT_TRUE(host_main_test::wait_count(folders_.headless_log(), "no handoff from pid", 1, 30s)) << host_log();
  // And the silent connection's own, once it is cut.
  EXPECT_LE(wait_fd_count_at_most(host, before), before) << "before:\n" << listing << "now:\n" << fd_listing(host);
}

// The program ends while its console is on its way to the keeper (before the handoff even, here:
// its starter reaps it only after the reply): the session still shows its output and ends with the
// code its starter reports, not the 0 its pidfd alone would give.
TEST_F(UiHostHandoff, AProgramThatEndsDuringTheHandoverEndsWithItsStartersCode) {
  start_host(1, {});
  ASSERT_TRUE(host_main_test::wait_count(folders_.headless_log(), "serving pellora-handoff-", 1, 60s))
      << host_log();
  AppProcess& app = link_app_shown("launch");

  platform::PtySpawnRequest request;
  request.argv = {"/bin/sh", "-c", "echo hi; exit 3"};
  request.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}};
  auto child = platform::pty_spawn(request);
  ASSERT_TRUE(child) << child.error();
  pollfd ended_fd{child->process.pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended_fd, 1, 30000), 1);

  auto conn = connect_handoff(folders_);
  ASSERT_TRUE(conn);
  int master = -1;
  ASSERT_TRUE(child->master.lend_fd([&](int fd) {
    master = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return Status<>(Ok{});
  }));
  platform::UniqueFd master_copy(master);
  const int fds[] = {master_copy.get(), child->process.pidfd()};
  ASSERT_TRUE(wire::handoff_send(conn->fd(), wire::HandoffMsg{wire::HandoffMsg::Handoff{"quick", "/"}}, fds));
  // The reply waits until the keeper has taken the console.
  ASSERT_TRUE(keeper_test::wait_file_contains(folders_.log_path(), "adopted a default-terminal console id=",
                                              60s))
      << keeper_test::read_file(folders_.log_path()) << host_log();
  EXPECT_EQ(answer_of(conn->fd()), "adopted");
  master_copy.reset();
  child->master.close();
  EXPECT_EQ(child->process.wait_exit(), 3u);
  ASSERT_TRUE(wire::handoff_send(conn->fd(), wire::HandoffMsg{wire::HandoffMsg::Exited{3}}));

  const json ended = wait_session(app, "quick", {}, true);
  ASSERT_TRUE(ended.is_object());
  EXPECT_EQ(ended["exitCode"], 3);
  const std::string text = output_until(app, ended["id"], "Terminal exited with status 3");
  EXPECT_NE(text.find("hi"), std::string::npos) << text;
}

TEST_F(UiHostHandoff, AnotherUsersConnectionIsClosedUnanswered) {
  std::string why;
  if (!test_support::can_run_as_nobody(&why)) GTEST_SKIP() << why;
  start_host(1, {});
  ASSERT_TRUE(host_main_test::wait_count(folders_.headless_log(), "serving pellora-handoff-", 1, 60s))
      << host_log();
  auto frame = wire::encode_handoff_frame(wire::HandoffMsg{wire::HandoffMsg::Handoff{"t", std::nullopt}});
  ASSERT_TRUE(frame);
  std::string hex;
  for (auto b : *frame) hex += fmt::format("{:02x}", b);
  // uid 65534 with the right to pass this user's private folders: only the host's own check stops it.
  // Closed unanswered: nothing comes back (the close may reset the unread handoff, or come before
  // the handoff is all written).
  const std::string script =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect(sys.argv[1])\n"
      "s.settimeout(60)\n"
      "try:\n"
      "    s.sendall(bytes.fromhex(sys.argv[2]))\n"
      "    data = s.recv(100)\n"
      "except (ConnectionResetError, BrokenPipeError):\n"
      "    data = b''\n"
      "print(repr(data))\n";
  const std::string path = fmt::format("{}/pellora-handoff-{}", folders_.link_folder(), ::geteuid());
  Process other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "--inh-caps=+dac_override", "--ambient-caps=+dac_override", "/usr/bin/python3", "-c",
                 script, path, hex},
                folders_.env(), out_path("nobody"));
  EXPECT_EQ(other.wait(90s), std::optional<int>(0)) << keeper_test::read_file(out_path("nobody"));
  EXPECT_EQ(keeper_test::read_file(out_path("nobody")), "b''\n");
  EXPECT_TRUE(host_main_test::wait_count(folders_.headless_log(), "(uid 65534)", 1, 30s)) << host_log();
}

TEST_F(UiHostHandoff, TheProbeRefusesEveryHandoff) {
  const std::string out = out_path("probe");
  Process probe({keeper_test::pellora_exe(), "--rpc-probe"}, folders_.env(), out);
  ASSERT_TRUE(keeper_test::wait_file_contains(
      out, "rpc-probe: handoff registration started on the main thread; staying alive", 60s))
      << keeper_test::read_file(out);
  expect_refusals(folders_, "handoff server not started");
  probe.kill();
}

// A host that takes the console and never answers: the starter waits the host's own 10 s for the
// answer, then says so, ends the program it started (which would otherwise run on, unseen, on a
// console the host holds) and ends with 1.
TEST_F(UiHostHandoff, TheStarterGivesUpOnAHostThatNeverAnswers) {
  namespace fs = std::filesystem;
  fs::create_directories(folders_.link_folder());
  fs::permissions(folders_.link_folder(), fs::perms::owner_all);
  const std::string path = fmt::format("{}/pellora-handoff-{}", folders_.link_folder(), ::geteuid());
  boost::asio::io_context io;
  using stream = boost::asio::local::stream_protocol;
  stream::acceptor mute_host(io, stream::endpoint(path));

  Process starter(std::vector<std::string>{keeper_test::pellora_exe(), "--terminal-exec", "--title=mute", "--",
                                           "sleep", "300"},
                  folders_.env({"PELLORA_TEST_GATE_SECRET=s3cret"}),
                  out_path("mute"));
  pollfd incoming{mute_host.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&incoming, 1, 60000), 1) << keeper_test::read_file(out_path("mute"));
  stream::socket held(io);
  mute_host.accept(held);
  wire::HandoffReader reader(held.native_handle());
  auto got = reader.next(std::chrono::steady_clock::now() + 60s);
  auto* handoff = std::get_if<wire::HandoffReader::Message>(&got);
  ASSERT_TRUE(handoff) << keeper_test::read_file(out_path("mute"));
  ASSERT_EQ(handoff->fds.size(), 2u);
  const auto handed = std::chrono::steady_clock::now();
  // Like every session, the program has none of the programs' own variables of its starter.
  const std::string fdinfo =
      keeper_test::read_file(fmt::format("/proc/self/fdinfo/{}", handoff->fds[1].get()));
  const auto pid_at = fdinfo.find("Pid:\t");
  ASSERT_NE(pid_at, std::string::npos) << fdinfo;
  const std::string environ_text =
      keeper_test::read_file(fmt::format("/proc/{}/environ", std::stoi(fdinfo.substr(pid_at + 5))));
  EXPECT_NE(environ_text.find("TERM_PROGRAM=Pellora"), std::string::npos) << environ_text;
  EXPECT_EQ(environ_text.find("PELLORA_DATA_DIR"), std::string::npos) << environ_text;
  EXPECT_EQ(environ_text.find("PELLORA_TEST_GATE_SECRET"), std::string::npos) << environ_text;

  // The console and the program stay with this "host", which says nothing.
  EXPECT_EQ(starter.wait(60s), std::optional<int>(1)) << keeper_test::read_file(out_path("mute"));
  EXPECT_GE(std::chrono::steady_clock::now() - handed, 9s);
  EXPECT_EQ(keeper_test::read_file(out_path("mute")),
            "pellora: the host did not take the console: the host did not answer within 10s\n");
  pollfd program_end{handoff->fds[1].get(), POLLIN, 0};
  EXPECT_EQ(::poll(&program_end, 1, 30000), 1) << "the program still runs";
}

}  // namespace
}  // namespace pellora::ui_test
