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

void writer_thread(std::string id, std::unique_ptr<ConsoleWriter> writer,
                   Receiver<std::string> chunks) {
  state::debug_set_thread_label("pellora-pty-writer");
  while (auto chunk = chunks.recv()) {
    const auto start = std::chrono::steady_clock::now();
    auto written = writer->write(*chunk);
    Status<> flushed = written ? writer->flush() : Status<>(Ok{});
    if (!written || !flushed) {
      if (state::sync_debug_enabled()) state::debug_log(kTag, fmt::format("writer ended session={}", id));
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
  try {
    std::thread(writer_thread, session_id, std::move(writer), std::move(rx)).detach();
  } catch (const std::exception&) {
    // The receiver went with the failed start: input finds the queue closed.
  }
  return std::move(tx);
}

void session_write_input(const InputQueue& queue, const std::string& session_id,
                         std::string_view bytes) {
  if (queue.try_send(std::string(bytes))) return;
  if (state::sync_debug_enabled()) {
    state::debug_log(kTag, fmt::format("dropped session={} bytes={} (console not reading)", session_id,
                                       bytes.size()));
  }
}

}  // namespace pellora::sessions
