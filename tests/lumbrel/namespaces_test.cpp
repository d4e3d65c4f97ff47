// Nodes in network namespaces of their own, joined by a bridge or by a relay between two subnets
// (overlay_net.sh builds them inside fresh network and PID namespaces, so that nothing outlives a
// case): which path a dial takes, the check's close as the desk sees it, 1 MiB through the proxy,
// and a desk that moves to another address. Needs root, unshare, nsenter, dnsmasq, socat and
// openssl; the SYN case needs nft or iptables.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

bool sh(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()) == 0; }

// Why the namespace cases cannot run here, or "" when they can.
std::string missing_for_namespaces() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (!sh("unshare --net --pid --fork --kill-child --mount-proc true")) return "unshare --net --pid does not work here";
  if (!sh("command -v nsenter")) return "nsenter is not installed";
  if (!sh("unshare --net sh -c 'ip link add b0 type bridge && ip link add v0 type veth peer name v1'")) {
    return "bridges and veth pairs cannot be made here";
  }
  if (!sh("command -v dnsmasq || test -x /usr/sbin/dnsmasq")) return "dnsmasq is not installed";
  if (!sh("command -v socat")) return "socat is not installed";
  if (!sh("openssl version")) return "openssl is not installed";
  return "";
}

// Whether a namespace can drop packets with nft or iptables.
bool can_filter() {
  return sh("unshare --net nft add table inet probe") || sh("unshare --net iptables -A INPUT -p tcp --syn -j DROP");
}

struct Net {
  std::filesystem::path work;
  int code = -1;
  std::string err;

  Net() {
    char tmpl[] = "/tmp/lumbrel-net-XXXXXX";
    work = ::mkdtemp(tmpl);
  }
  ~Net() { std::filesystem::remove_all(work); }

  // Runs one case of overlay_net.sh with `env` added; gives its exit code.
  int run(const std::string& case_name, const std::vector<std::string>& env) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The namespaces go with unshare, and unshare goes with this test.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = ::open((work / "script.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::dup2(fd, 1);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<std::string> args = {"unshare", "--net", "--pid", "--fork", "--kill-child", "--mount-proc", "bash",
                                       OVERLAY_NET_SCRIPT, case_name, LUMBREL_EXE, OVL_RELAY, OVL_PEER,
                                       work.string()};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("unshare", argv.data());
      ::_exit(127);
    }
    // The script bounds each of its own waits; this is the backstop.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    err = text("script.err");
    return code;
  }

  std::string text(const std::string& name) const {
    std::ifstream in(work / name);
    std::stringstream s;
    s << in.rdbuf();
    auto t = s.str();
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }
  nlohmann::json json(const std::string& name) const { return nlohmann::json::parse(text(name), nullptr, false); }
};

TEST(InNamespaces, ACheckOverOneBridgeGoesDirectAndTheDeskSeesItsClose) {
  auto why = missing_for_namespaces();
  if (!why.empty()) GTEST_SKIP() << why;
  Net net;
  ASSERT_EQ(net.run("check", {"TOPOLOGY=bridge"}), 0) << net.err;
  EXPECT_EQ(net.text("phone.exit"), "0") << net.text("phone.err");
  auto s = net.json("phone/status.json");
  ASSERT_TRUE(s.is_object()) << net.text("phone/status.json");
  EXPECT_EQ(s["startup"]["direct"], true) << s.dump();
  EXPECT_TRUE(s["startup"].contains("remoteMs")) << s.dump();
  EXPECT_EQ(s["homeRelay"], net.text("url")) << s.dump();
  EXPECT_FALSE(s.contains("proxyAddress"));
  // The relayed connection gave way to the direct one; the direct one closed with the check's code.
  EXPECT_NE(net.text("peer.out").find("close 0 checked"), std::string::npos) << net.text("peer.out");
}

TEST(InNamespaces, DialsTakeTheDirectPathOnlyWhereTheyCan) {
  auto why = missing_for_namespaces();
  if (!why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool direct;
  } cases[] = {
      {"one bridge", {"TOPOLOGY=bridge"}, true},
      {"separate subnets", {"TOPOLOGY=subnets"}, false},
      {"relay-only desk", {"TOPOLOGY=bridge", "DESK_RELAY_ONLY=1"}, false},
      {"relay-only phone", {"TOPOLOGY=bridge", "PHONE_RELAY_ONLY=1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    ASSERT_EQ(net.run("dial", c.env), 0) << net.err << net.text("desk.err") << net.text("phone.err");
    auto s = net.json("phone/status.json");
    EXPECT_EQ(s["startup"]["direct"], c.direct) << s.dump();
    EXPECT_EQ(s["homeRelay"], net.text("url")) << s.dump();
    EXPECT_EQ(net.text("echo"), "ok");
  }
}

TEST(InNamespaces, AnAdvertisedAddressThatDropsSynsLeavesTheDialOnTheRelayInTime) {
  auto why = missing_for_namespaces();
  if (!why.empty()) GTEST_SKIP() << why;
  if (!can_filter()) GTEST_SKIP() << "neither nft nor iptables can filter in a namespace here";
  Net net;
  ASSERT_EQ(net.run("dial", {"TOPOLOGY=bridge", "DROP_SYN=1"}), 0) << net.err << net.text("phone.err");
  auto s = net.json("phone/status.json");
  EXPECT_EQ(s["startup"]["direct"], false) << s.dump();
  // From the bound endpoint to the established connection: the direct try costs at most its
  // own short limit, never the kernel's connect time-out.
  auto connect_ms = s["startup"]["remoteMs"].get<std::uint64_t>() - s["startup"]["backendMs"].get<std::uint64_t>();
  EXPECT_LT(connect_ms, 2000u) << s.dump();
  EXPECT_EQ(net.text("echo"), "ok");
}

TEST(InNamespaces, AReaddressedDeskIsBackOnItsRelayAfterOneHint) {
  auto why = missing_for_namespaces();
  if (!why.empty()) GTEST_SKIP() << why;
  Net net;
  // Relay-only desk: the phone's only way to it is the relay the desk must find again.
  ASSERT_EQ(net.run("readdress", {"TOPOLOGY=bridge", "DESK_RELAY_ONLY=1"}), 0)
      << net.err << net.text("desk.err") << net.text("phone.err");
  EXPECT_EQ(net.text("echo"), "ok");
  // Long before the connections' own keep-alive (45 s) would notice.
  auto ms = std::stoll(net.text("recovered_ms"));
  EXPECT_LT(ms, 20000) << ms;
}

}  // namespace
