/*
 * Takes the process from its arguments to one running mode. Signal and descriptor set-up comes
 * first, so that it covers everything started later. A key operation then answers on standard
 * output and returns without a state folder or parent watch; the other modes go on through
 * identity, watch and folder. The order matters because key input, identity and watch can all draw
 * on standard input.
 */
#include "gantrel/program.h"

#include <signal.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gantrel/client_identity.h"
#include "gantrel/flags.h"
#include "gantrel/gate_secret.h"
#include "gantrel/log_line.h"
#include "gantrel/modes.h"
#include "gantrel/parent_watch.h"

namespace pellora::gantrel {
namespace {

constexpr std::size_t kKeyOpInputLimit = 1024 * 1024;

std::string read_key_op_input() {
  std::string input;
  char buf[65536];
  while (input.size() < kKeyOpInputLimit) {
    // Asking for no more than what is left keeps the input within the limit: with 1,000,000 bytes
    // held, the next read asks for 48,576, not 65,536.
    std::size_t want = std::min(sizeof buf, kKeyOpInputLimit - input.size());
    ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  return input;
}

// Goes on after short writes and EINTR; any other failure drops the rest silently, as callers are
// about to exit anyway.
void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string make_state_dir(const std::string& dir) {
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(dir)) {
    built /= part;
    // Each prefix is made in turn, so missing parents appear too, with mode 0700; folders that
    // exist keep their mode. EEXIST also comes back for a plain file, which is why the stat below
    // checks the type.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return fmt::format("mkdir {}: {}", built.string(), std::strerror(errno));
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fmt::format("stat {}: {}", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fmt::format("mkdir {}: not a directory", dir);
  return {};
}

}  // namespace

int gantrel_main(int argc, char** argv) {
  // A closed peer must end a write with an error, never the process; children get the default back
  // (posix_spawn and the PTY spawn reset dispositions).
  ::signal(SIGPIPE, SIG_IGN);
  // Whatever the launcher left open past stdio never reaches a shell or any other child.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  std::vector<std::string> args(argv + 1, argv + argc);
  FlagsParse parsed = parse_flags(args);
  if (parsed.exit_code) {
    write_all(STDERR_FILENO, parsed.message);
    return *parsed.exit_code;
  }
  const Flags& flags = parsed.flags;

  if (!flags.keys.empty()) {
    std::string reply = run_key_op(flags.keys, read_key_op_input());
    write_all(STDOUT_FILENO, reply + "\n");
    return 0;
  }

  std::optional<ClientIdentity> identity;
  if (flags.client) {
    // Must precede the parent watch, whose thread would swallow identity bytes waiting on standard
    // input.
    auto read = read_client_identity(flags.identity_stdin, flags.identity);
    if (!read) fatal(read.error());
    identity = std::move(*read);
  }

  // Static, because the detached watch thread keeps the pointer until the process ends.
  static OneSlotQueue network_moved;
  if (flags.exit_with_parent) start_parent_watch(&network_moved);

  if (flags.state_dir.empty()) fatal("--state-dir is required");
  if (std::string err = make_state_dir(flags.state_dir); !err.empty()) fatal(err);

  std::string result;
  if (flags.gate) {
    std::string secret = take_gate_secret();
    result = run_gate(flags.state_dir, flags.lan_listen, flags.overlay_listen, flags.app_address, secret);
  } else if (flags.client) {
    result = run_client();
  } else {
    fatal("give --gate, --client or --keys");
  }
  // A runner that returns has failed or stopped, so its text becomes the fatal message.
  fatal(result);
}

}  // namespace pellora::gantrel
