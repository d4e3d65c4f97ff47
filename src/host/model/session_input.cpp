/*
 * Carries input bytes to a session's console, either through a bounded channel drained by one
 * detached thread or straight from the caller's thread. Both ways share one ConsoleWriter, and the
 * direct way writes only inside the channel's run_if_idle; when that declines, the bytes are
 * queued instead. A failed write or flush on the thread ends it, after which input finds the queue
 * closed.
 */
#include "host/model/session_input.h"

#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/debug_log.h"

namespace pellora::sessions {

namespace {

constexpr std::string_view kTag = "input";
constexpr auto kSlowWrite = std::chrono::milliseconds(500);

void log_writer_ended(const std::string& id) {
  if (state::sync_debug_enabled()) state::debug_log(kTag, fmt::format("writer ended session={}", id));
}

void writer_thread(std::string id, std::shared_ptr<ConsoleWriter> writer,
                   Receiver<std::string> chunks) {
  state::debug_set_thread_label("pellora-pty-writer");
  while (auto chunk = chunks.recv()) {
    const auto start = std::chrono::steady_clock::now();
    auto written = writer->write(*chunk);
    // A failed write skips the flush; the Ok stands in for it, and the test below still sees the
    // failed write.
    Status<> flushed = written ? writer->flush() : Status<>(Ok{});
    if (!written || !flushed) {
      log_writer_ended(id);
      return;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > kSlowWrite && state::sync_debug_enabled()) {
      state::debug_log(kTag, fmt::format("slow write session={} bytes={} took_ms={}", id, chunk->size(),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
  }
}

}  // namespace

InputQueue spawn_pty_writer(const std::string& session_id, std::unique_ptr<ConsoleWriter> writer) {
  auto [tx, rx] = make_channel<std::string>(kSessionInputChunks);
  std::shared_ptr<ConsoleWriter> shared(std::move(writer));
  // This copy must be taken before the thread start below moves `shared` away.
  std::shared_ptr<ConsoleWriter> direct =
      shared && shared->hands_on_without_waiting() ? shared : nullptr;
  try {
    std::thread(writer_thread, session_id, std::move(shared), std::move(rx)).detach();
  } catch (const std::exception&) {
    // The receiver went with the failed start: input finds the queue closed.
  }
  return InputQueue(std::move(tx), std::move(direct));
}

void session_write_input(const InputQueue& queue, const std::string& session_id,
                         std::string_view bytes) {
  // With the writer thread idle, a writer that never waits takes the bytes from this thread.
  if (queue.direct_) {
    bool failed = false;
    const bool ran = queue.chunks_.run_if_idle([&] {
      auto written = queue.direct_->write(bytes);
      failed = !written || !queue.direct_->flush();
    });
    // Once the closure has run, the bytes count as handled even if the write failed; queuing them
    // as well could send them twice.
    if (ran) {
      if (failed) log_writer_ended(session_id);
      return;
    }
  }
  // The queue needs its own copy, because the thread reads it after the caller's view may be gone.
  if (queue.chunks_.try_send(std::string(bytes))) return;
  if (state::sync_debug_enabled()) {
    state::debug_log(kTag, fmt::format("dropped session={} bytes={} (console not reading)", session_id,
                                       bytes.size()));
  }
}

}  // namespace pellora::sessions
