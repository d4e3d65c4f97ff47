#pragma once
// What the real-host device tests share: the test host (`pellora` with a gate secret the test
// knows) started on private folders with a keeper and bash, a state file holding a device made with
// ssh-keygen, and devices as child processes (python3-websockets behind the gate's header line),
// read line by line with deadlines.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/records/random_token.h"
#include "host/store/state_store.h"
#include "host_fixture.h"
#include "line_child.h"

extern char** environ;

namespace pellora::device_host_test {

using json = nlohmann::json;
using host_main_test::HostFolders;
using keeper_test::Process;
using namespace std::chrono_literals;

inline const std::vector<std::string> kHostArgs = {"--host", "--keep-environment"};
inline constexpr const char* kListening = "app listener on 127.0.0.1:";

// The standard output of a command run through /bin/sh (fixed texts only); nothing when it fails.
inline std::optional<std::string> command_output(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Whether python3 can import the WebSocket library the device is played with.
inline bool python_websockets_present() {
  return command_output("/usr/bin/python3 -c 'import websockets' 2>/dev/null").has_value();
}

// A device as a child process: the gate's header line, then WebSocket on the same socket. Each
// message comes as one line of its standard output.
class DeviceProcess : public host_main_test::LineChild {
 public:
  DeviceProcess(std::uint16_t port, const std::string& header, const std::string& target,
                bool deflate)
      : LineChild(device_args(port, target, deflate)) {
    send_line(header.substr(0, header.find('\n')));
  }

  bool send(const json& message) { return send_line(message.dump()); }

  // The next message; nothing once the link ended ("EOF"), at the deadline, or when the device
  // process failed. A frame of the wrong kind for its size fails the test.
  std::optional<json> next(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto l = line(std::max(left, std::chrono::milliseconds(1)));
      if (!l) return std::nullopt;
      if (*l == "EOF") {
        ended_ = true;
        return std::nullopt;
      }
      if (l->rfind("BAD ", 0) == 0) {
        ADD_FAILURE() << *l;
        continue;
      }
      if (l->rfind("T ", 0) != 0 && l->rfind("B ", 0) != 0) {
        ADD_FAILURE() << "the device said: " << *l;
        return std::nullopt;
      }
      const std::size_t space = l->find(' ', 2);
      binary_ = (*l)[0] == 'B';
      json m = json::parse(l->substr(space + 1), nullptr, false);
      if (m.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << *l;
        continue;
      }
      if (binary_) ++binary_count_;
      return m;
    }
  }

  // Messages until one satisfies `pred` (the others are kept in `seen`); that one, or nothing.
  std::optional<json> until(const std::function<bool(const json&)>& pred,
                            std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto m = next(std::max(left, std::chrono::milliseconds(1)));
      if (!m) return std::nullopt;
      if (pred(*m)) return m;
      seen.push_back(std::move(*m));
    }
  }
  std::optional<json> next_of(const std::string& type, std::chrono::milliseconds timeout = 60s) {
    return until([&](const json& m) { return m.value("type", "") == type; }, timeout);
  }
  // Lines until "EOF"; true when it came before the deadline.
  bool wait_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto l = line(std::max(left, std::chrono::milliseconds(1)));
      if (!l) return false;
      if (*l == "EOF") return ended_ = true;
    }
  }

  bool ended() const { return ended_; }
  int binary_count() const { return binary_count_; }
  std::vector<json> seen;

 private:
  static std::vector<std::string> device_args(std::uint16_t port, const std::string& target, bool deflate) {
    std::vector<std::string> args{"/usr/bin/python3", DEVICE_CLIENT_SCRIPT, std::to_string(port), target};
    if (deflate) args.push_back("--deflate");
    return args;
  }

  bool ended_ = false;
  bool binary_ = false;
  int binary_count_ = 0;
};

class DeviceHostTest : public ::testing::Test {
 protected:
  static constexpr const char* kSecret = "e2e-gate-secret-0123456789abcdef";

  void SetUp() override {
    if (!command_output("command -v ssh-keygen >/dev/null")) GTEST_SKIP() << "no ssh-keygen";
    if (!python_websockets_present()) GTEST_SKIP() << "no python3-websockets";
    // A device key as a phone would hold it, and its fingerprint as ssh-keygen prints it.
    const std::string key = folders_.base() + "/device-key";
    ASSERT_TRUE(command_output(fmt::format("ssh-keygen -q -t ed25519 -N '' -C phone -f '{}'", key)));
    std::string public_key = keeper_test::read_file(key + ".pub");
    public_key = public_key.substr(0, public_key.find(" phone"));
    auto listed = command_output(fmt::format("ssh-keygen -lf '{}.pub'", key));
    ASSERT_TRUE(listed);
    std::istringstream words(*listed);
    std::string bits;
    words >> bits >> fingerprint_;
    ASSERT_EQ(fingerprint_.rfind("SHA256:", 0), 0u) << *listed;

    // The state file holds the device, paired before this host ever ran.
    std::filesystem::create_directories(folders_.app_data());
    state::StoreOptions options;
    options.key_file = folders_.base() + "/state.key";
    auto store = state::store_load_state(folders_.state_file(), options);
    ASSERT_TRUE(store) << store.error();
    state::StoredDevice device;
    device.entry.id = "dev-e2e";
    device.entry.name = "Phone";
    device.entry.platform = "android";
    device.entry.key_fingerprint = fingerprint_;
    device.public_key = public_key;
    store->state.devices.push_back(device);
    ASSERT_TRUE(state::store_save_state(*store));
    public_key_ = public_key;
    work_ = folders_.home() + "/work";
    std::filesystem::create_directories(work_);
  }
  void TearDown() override {
    // Hosts the keeper started again are not this test's children: each one that claimed the
    // control socket and still runs the test host on this test's folders goes too.
    host_main_test::end_hosts_named_in(host_log(), folders_, 30s);
    for (auto& host : hosts_) host.kill();
    hosts_.clear();
    host_main_test::kill_processes_inside(folders_.base());
  }

  std::string host_log() const { return keeper_test::read_file(folders_.headless_log()); }

  // Starts a test host and waits until its app listener is up (the `count`-th in the log); its
  // port.
  std::uint16_t start_host(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env{std::string("PELLORA_TEST_GATE_SECRET=") + kSecret,
                                 "PELLORA_SYNC_DEBUG=1"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    hosts_.push_back(host_main_test::start_pellora(folders_, kHostArgs, env));
    return wait_listener(++listeners_);
  }
  // Waits until the log names the `count`-th app listener; its port (0 at the deadline).
  std::uint16_t wait_listener(std::size_t count) {
    if (!host_main_test::wait_count(folders_.headless_log(), kListening, count, 90s)) {
      ADD_FAILURE() << "no app listener\n" << host_log();
      return 0;
    }
    const std::string log = host_log();
    const auto at = log.rfind(kListening);
    return static_cast<std::uint16_t>(std::stoul(log.substr(at + std::string(kListening).size())));
  }

  std::string header() const {
    return json{{"v", 1}, {"secret", kSecret}, {"key", fingerprint_}, {"publicKey", public_key_}, {"via", "lan"}}
               .dump() +
           "\n";
  }
  // The `auth` a device puts in its URL.
  static std::string url_auth(const std::string& request_id) {
    return state::base64url_encode(json{{"type", "auth"}, {"requestId", request_id}}.dump());
  }

  // A device that authenticated through its URL (with deflate asked for, unless told otherwise).
  std::unique_ptr<DeviceProcess> authenticated(std::uint16_t port, const std::string& request_id,
                                               bool deflate = true) {
    const std::string query = deflate ? "/?z=deflate&auth=" : "/?auth=";
    auto d = std::make_unique<DeviceProcess>(port, header(), query + url_auth(request_id), deflate);
    auto accepted = d->next_of("auth.accepted");
    EXPECT_TRUE(accepted) << host_log();
    if (accepted) {
      EXPECT_EQ(accepted->value("requestId", ""), request_id);
    }
    return d;
  }

  // A session opened in the work folder at 100x30 and claim-attached there; its id, stream and
  // the end offset the attach reported.
  struct Attached {
    std::string id;
    std::string stream;
    std::uint64_t end = 0;
  };
  Attached open_and_attach(DeviceProcess& d) {
    d.send({{"type", "terminal.openAtPath"}, {"requestId", "o1"}, {"path", work_}, {"cols", 100}, {"rows", 30}});
    auto opened = d.next_of("terminal.opened");
    if (!opened) {
      ADD_FAILURE() << "not opened\n" << host_log();
      return {};
    }
    Attached a;
    a.id = (*opened)["session"].value("id", "");
    d.send({{"type", "session.attach"}, {"requestId", "at1"}, {"sessionId", a.id}, {"cols", 100},
            {"rows", 30}, {"claim", true}});
    auto buffer = d.next_of("session.buffer");
    if (!buffer) {
      ADD_FAILURE() << "no buffer\n" << host_log();
      return {};
    }
    a.stream = buffer->value("streamId", "");
    a.end = (*buffer)["endOffset"].get<std::uint64_t>();
    return a;
  }

  // The session's output from `next` on until `needle` has come, each chunk starting where the
  // previous ended (chunks wholly before `next` were already held); what came. `next` moves past
  // it. Output set aside in the device's `seen` while the test waited for other messages comes
  // first; other messages are kept there.
  static std::string output_until(DeviceProcess& d, const std::string& session, std::uint64_t& next,
                                  const std::string& needle) {
    std::string got;
    const auto take = [&](const json& m) {
      if (m.value("type", "") != "session.output" || m.value("sessionId", "") != session) return false;
      const auto offset = m["offset"].get<std::uint64_t>();
      const std::string data = m["data"];
      if (offset + data.size() <= next) return true;
      EXPECT_EQ(offset, next) << "a gap or an overlap";
      next = offset + data.size();
      got += data;
      return true;
    };
    std::erase_if(d.seen, take);
    if (got.find(needle) != std::string::npos) return got;
    auto done = d.until([&](const json& m) { return take(m) && got.find(needle) != std::string::npos; });
    // Output read while looking for the needle is not kept.
    std::erase_if(d.seen, [&](const json& m) {
      return m.value("type", "") == "session.output" && m.value("sessionId", "") == session;
    });
    EXPECT_TRUE(done) << "no " << needle << " in " << got;
    return got;
  }

  HostFolders folders_;
  std::deque<Process> hosts_;
  std::size_t listeners_ = 0;
  std::string fingerprint_;
  std::string public_key_;
  std::string work_;
};

}  // namespace pellora::device_host_test
