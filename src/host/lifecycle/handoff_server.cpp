#include "host/lifecycle/handoff_server.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/desktop/console_adoption.h"
#include "host/records/default_terminal.h"
#include "host/runtime/host_rt.h"
#include "platform/first_instance.h"
#include "platform/link_folder.h"
#include "platform/pty.h"
#include "wire/handoff_link.h"

namespace pellora::state {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTag = "handoff";
constexpr auto kClaimRetry = 250ms;

// The host core the handoffs go to; empty in the probe, where every handoff is refused.
std::mutex cell_mutex;
std::weak_ptr<host::HostCore> cell_core;
bool cell_set = false;

void refuse(int fd, const std::string& error) {
  debug_log_echo(kTag, fmt::format("refused a handoff: {}", error));
  (void)wire::handoff_send(fd, wire::HandoffMsg{wire::HandoffMsg::Refused{error}});
}

bool is_pidfd(int fd) {
  char target[64] = {};
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == "anon_inode:[pidfd]";
}

// One connection, from its first message to the reply. Another user's connection is closed
// unanswered.
void serve_connection(std::shared_ptr<platform::LinkConnection> connection, bool adopting) {
  const int fd = connection->socket.native_handle();
  const auto& peer = connection->peer;
  if (!peer.uid || *peer.uid != ::geteuid()) {
    debug_log_echo(kTag, fmt::format("closed a handoff connection of pid {} (uid {})", peer.pid,
                                     peer.uid ? fmt::to_string(*peer.uid) : std::string("unknown")));
    return;
  }
  wire::HandoffReader reader(fd);
  auto got = reader.next(std::chrono::steady_clock::now() + kHandoffMessageWait);
  if (std::holds_alternative<wire::HandoffReader::Timeout>(got)) {
    debug_log_echo(kTag, fmt::format("no handoff from pid {} within 10s", peer.pid));
    return;
  }
  if (std::holds_alternative<wire::HandoffReader::End>(got)) return;
  if (auto* error = std::get_if<std::string>(&got)) {
    refuse(fd, "not a handoff message");
    debug_log_echo(kTag, fmt::format("unreadable handoff from pid {}: {}", peer.pid, *error));
    return;
  }
  auto& message = std::get<wire::HandoffReader::Message>(got);
  auto* handoff = std::get_if<wire::HandoffMsg::Handoff>(&message.msg.msg);
  if (!handoff) return refuse(fd, "not a handoff message");
  if (message.fds.size() != 2) {
    return refuse(fd, fmt::format("the handoff carried {} descriptors, not 2", message.fds.size()));
  }
  unsigned int pty_number = 0;
  if (::ioctl(message.fds[0].get(), TIOCGPTN, &pty_number) < 0) {
    return refuse(fd, "the handoff's terminal is not a PTY master");
  }
  if (!is_pidfd(message.fds[1].get())) return refuse(fd, "the handoff's process is not a pidfd");
  if (!adopting) return refuse(fd, "handoff server not started");
  std::shared_ptr<host::HostCore> core;
  {
    std::lock_guard lock(cell_mutex);
    core = cell_core.lock();
  }
  if (!core) return refuse(fd, "handoff server not started");

  winsize size{};
  size.ws_col = sessions::kAdoptedCols;
  size.ws_row = sessions::kAdoptedRows;
  (void)::ioctl(message.fds[0].get(), TIOCSWINSZ, &size);
  platform::UniqueFd conversation(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!conversation) return refuse(fd, "create handoff session: could not keep the connection");

  sessions::AdoptedConsole console;
  console.title = handoff->title;
  console.cwd = handoff->cwd;
  console.master = std::move(message.fds[0]);
  console.pidfd = std::move(message.fds[1]);
  console.conversation = std::move(conversation);
  auto adopted = sessions::adopt_console_session(*core, std::move(console));
  if (!adopted) return refuse(fd, fmt::format("create handoff session: {}", adopted.error()));
  (void)wire::handoff_send(fd, wire::HandoffMsg{wire::HandoffMsg::Adopted{adopted->id}});
}

// Claims the socket, waiting while another process holds it when `wait` is set; none when the
// claim failed (and `wait` is not set).
std::optional<platform::FirstInstanceClaim> claim_socket(boost::asio::io_context& io, bool wait) {
  const std::string name = platform::handoff_pipe_name();
  for (unsigned attempt = 1;; ++attempt) {
    auto made = platform::pipe_create_first_instance(io, name);
    if (made && std::holds_alternative<platform::FirstInstanceClaim>(*made)) {
      debug_log_echo(kTag, fmt::format("serving {}", name));
      return std::get<platform::FirstInstanceClaim>(std::move(*made));
    }
    const std::string error = made ? std::string("another process serves it") : made.error();
    if (!wait) {
      debug_log_echo(kTag, fmt::format("could not serve {}: {}", name, error));
      return std::nullopt;
    }
    if (attempt == 1 || attempt % 40 == 0) {
      debug_log_echo(kTag, fmt::format("could not serve {} (attempt {}): {}", name, attempt, error));
    }
    std::this_thread::sleep_for(kClaimRetry);
  }
}

[[noreturn]] void accept_forever(platform::FirstInstanceClaim& claim, bool adopting) {
  for (;;) {
    auto accepted = claim.accept_blocking();
    if (!accepted) {
      debug_log_echo(kTag, fmt::format("accept failed: {}", accepted.error()));
      std::this_thread::sleep_for(kClaimRetry);
      continue;
    }
    auto connection = std::make_shared<platform::LinkConnection>(std::move(*accepted));
    if (adopting) {
      rt_spawn_blocking([connection] { serve_connection(connection, true); }).detach();
    } else {
      std::thread([connection] { serve_connection(connection, false); }).detach();
    }
  }
}

}  // namespace

void handoff_thread_spawn(const std::shared_ptr<host::HostCore>& core) {
  {
    std::lock_guard lock(cell_mutex);
    if (cell_set) return;
    cell_set = true;
    cell_core = core;
  }
  std::thread([] {
    debug_set_thread_label("pellora-handoff");
    host::default_terminal_refresh_entry();
    boost::asio::io_context io;
    auto claim = claim_socket(io, true);
    accept_forever(*claim, true);
  }).detach();
}

void handoff_probe_main() {
  host::default_terminal_refresh_entry();
  boost::asio::io_context io;
  auto claim = claim_socket(io, false);
  std::fputs("rpc-probe: handoff registration started on the main thread; staying alive\n", stderr);
  std::fflush(stderr);
  if (claim) accept_forever(*claim, false);
  for (;;) ::pause();
}

}  // namespace pellora::state
