#pragma once
// A test relay for overlay tests: a test CA, a certificate for 127.0.0.1 and relay.test, and an
// ovl-relay process behind it on loopback, which a test may kill and start again at the same port. SSL_CERT_FILE points at the CA, so that this process
// and the processes it starts trust the relay.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellora::overlay {

inline bool have_openssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// A test CA, a certificate for 127.0.0.1 and relay.test, and a relay process.
struct TestRelay {
  std::filesystem::path dir;
  pid_t pid = -1;
  int port = 0;
  std::string url;
  std::string token;

  explicit TestRelay(const std::string& token_ = "") : token(token_) {
    char tmpl[] = "/tmp/ovl-relay-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string d = dir.string();
    std::string script =
        "cd " + d + " && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=overlay-test-ca >/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout relay.key -out relay.csr "
        "-subj /CN=relay.test >/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:relay.test,IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out relay.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    EXPECT_EQ(std::system(script.c_str()), 0);
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    launch(0);
    url = "https://127.0.0.1:" + std::to_string(port) + "/";
  }

  // Starts the relay process on `on` (0: a port of the system's choice) and waits until it listens.
  void launch(int on) {
    std::string d = dir.string();
    std::filesystem::remove(dir / "port");
    pid = ::fork();
    if (pid == 0) {
      // The relay goes with the test, however the test ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<std::string> args = {OVL_RELAY, "--cert", d + "/relay.pem", "--key", d + "/relay.key",
                                       "--name", "127.0.0.1", "--port-file", d + "/port",
                                       "--port", std::to_string(on)};
      if (!token.empty()) {
        args.push_back("--token");
        args.push_back(token);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(OVL_RELAY, argv.data());
      ::_exit(127);
    }
    // The relay writes its port once it listens.
    for (int i = 0; i < 3000 && !std::filesystem::exists(dir / "port"); ++i) ::usleep(10000);
    std::ifstream in(dir / "port");
    port = 0;
    in >> port;
    EXPECT_GT(port, 0);
  }
  // Kills the relay process and waits for it.
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // A relay that went away comes back at the same address.
  void restart() {
    kill();
    launch(port);
  }
  ~TestRelay() {
    kill();  // also a relay that a test stopped with SIGSTOP
    std::filesystem::remove_all(dir);
  }
};

}  // namespace pellora::overlay
