#pragma once
// The ends of a handoff conversation over a connected Unix stream socket: frames of handoff
// messages written with the descriptors they carry, and read back one at a time with the
// descriptors that came in with their bytes, either waiting for them or as far as they have come.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/expected.h"
#include "platform/unique_fd.h"
#include "wire/handoff_messages.h"

namespace pellora::wire {

// A handoff message carries at most this much JSON.
inline constexpr std::uint32_t kMaxHandoffFrameLength = 64 * 1024;
// More descriptors than a handoff brings are never held.
inline constexpr std::size_t kMaxHandoffFds = 8;

// Writes the message's frame with the descriptors on its first byte.
Status<> handoff_send(int socket_fd, const HandoffMsg& msg, std::span<const int> fds = {});

class HandoffReader {
 public:
  explicit HandoffReader(int socket_fd) : fd_(socket_fd) {}

  struct Message {
    HandoffMsg msg;
    // Every descriptor that came in with the bytes read up to the end of this message.
    std::vector<platform::UniqueFd> fds;
  };
  struct End {};      // the peer closed the connection between messages
  struct Timeout {};  // nothing whole came before the deadline
  // A message, the end, the deadline, or an error text (a broken frame, a message that is not one of
  // the family, too many descriptors, the end inside a frame).
  using Result = std::variant<Message, End, Timeout, std::string>;

  Result next(std::chrono::steady_clock::time_point deadline);

  // The same without waiting: reads what the socket holds now and gives the result as soon as one
  // is there; nothing while no whole message has come (wait until the socket is readable, then ask
  // again).
  std::optional<Result> next_now();

 private:
  // The first whole message in the buffer, or a frame that cannot be one; nothing while its bytes
  // are still coming.
  std::optional<Result> take_buffered();
  // Adds what one receive brought; the end of the conversation when it brought no bytes.
  std::optional<Result> add_received(std::span<const std::byte> bytes,
                                     std::vector<platform::UniqueFd> fds);

  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::vector<platform::UniqueFd> fds_;
};

// Reads a handoff conversation until the starter reports its program's exit: the code, or nothing
// when the conversation ends or breaks first.
std::optional<std::uint32_t> handoff_wait_exited(int socket_fd);

}  // namespace pellora::wire
