/*
 * Turns keeper messages and session output into frames on a connection's outgoing queue, and
 * assembles the welcome from the keeper's state. Control messages to the client go through one
 * encode-and-push path, while output has its own encoder. The functions that take the state lock
 * nothing themselves, so the caller's lock must cover the whole call.
 */
#include "keeper/keeper_state.h"

#include <unistd.h>

#include <filesystem>

#include "wire/keeper_frame.h"

namespace pellora::keeper {

namespace {

bool queue_frame(OutgoingQueue& queue, const wire::KeeperFrame& frame) {
  auto bytes = wire::keeper_write_control_frame(frame);
  // A frame that cannot be encoded (an oversize one, a BadFrame) is dropped rather than sent broken.
  if (!bytes) return false;
  return queue.push(std::move(*bytes));
}

}  // namespace

bool queue_control(OutgoingQueue& queue, const wire::Control& message) {
  return queue_frame(queue, wire::KeeperFrame{message});
}

void keeper_send_to_app(KeeperState& state, const wire::Control& message) {
  if (state.app && state.app->queue) queue_control(*state.app->queue, message);
}

void keeper_send_data_to_app(KeeperState& state, const std::string& id,
                             std::span<const std::uint8_t> bytes) {
  // Output is dropped here without a client; the session's ring is a separate store and is not
  // touched.
  if (!state.app || !state.app->queue) return;
  // Straight from the read buffer into the frame: output is the keeper's hot path.
  auto frame = wire::encode_keeper_data_frame(id, bytes);
  if (frame) state.app->queue->push(std::move(*frame));
}

wire::Control keeper_welcome_identity(const KeeperState& state) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  wire::Control::Welcome welcome;
  welcome.protocol = wire::kKeeperProtocol;
  welcome.host_pid = static_cast<std::uint32_t>(::getpid());
  // A failed link read gives an empty path, not a failed welcome.
  welcome.host_exe = ec ? std::string() : exe.string();
  if (state.app) welcome.app_pid = state.app->pid;
  for (const auto& [id, session] : state.sessions) {
    wire::SessionInfo info;
    info.id = id;
    info.pid = session->pid;
    info.cols = session->cols;
    info.rows = session->rows;
    info.meta = session->meta.value_or(std::string());
    // Set only after an exit, so an exit code of 0 differs from a session still running.
    if (session->exited) info.exited = session->exit_code;
    welcome.sessions.push_back(std::move(info));
  }
  return wire::Control{std::move(welcome)};
}

}  // namespace pellora::keeper
