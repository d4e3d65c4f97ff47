/*
 * Sends handoff messages with descriptors and puts them together again from a byte stream. Both
 * read methods loop the same way: take_buffered cuts a whole frame from buffer_ if there is one,
 * otherwise one receive feeds buffer_ and fds_ through add_received. Bytes beyond the returned
 * message stay in the reader for its next call, so a conversation should keep to one reader.
 */
#include "wire/handoff_link.h"

#include <poll.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/fd_passing.h"

namespace pellora::wire {

Status<> handoff_send(int socket_fd, const HandoffMsg& msg, std::span<const int> fds) {
  auto frame = encode_handoff_frame(msg);
  if (!frame) return unexpected(std::move(frame).error());
  return platform::send_with_fds(
      socket_fd, std::as_bytes(std::span<const std::uint8_t>(frame->data(), frame->size())), fds);
}

std::optional<HandoffReader::Result> HandoffReader::take_buffered() {
  if (buffer_.size() < kFrameHeaderSize) return std::nullopt;
  const std::uint32_t length = get_u32_le(buffer_.data());
  // Tested before waiting for the body, so an oversized length fails at once. Past this point
  // length is at least 1, which keeps length - 1 below from wrapping.
  if (length == 0 || length > kMaxHandoffFrameLength) {
    return Result(fmt::format("a handoff frame of {} bytes is out of bounds", length));
  }
  if (buffer_.size() < 4 + static_cast<std::size_t>(length)) return std::nullopt;
  const std::uint8_t kind = buffer_[4];
  std::string payload(reinterpret_cast<const char*>(buffer_.data()) + kFrameHeaderSize, length - 1);
  // The frame leaves the buffer before it is decoded, so a message that fails is not met again.
  // With a length of 11, 15 bytes go.
  buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + length);
  auto msg = decode_handoff_frame(kind, payload);
  if (!msg) return Result(std::move(msg).error());
  // The first message decoded takes all the descriptors held, even if bytes of a later frame came
  // in with them.
  return Result(Message{std::move(*msg), std::exchange(fds_, {})});
}

std::optional<HandoffReader::Result> HandoffReader::add_received(std::span<const std::byte> bytes,
                                                                 std::vector<platform::UniqueFd> fds) {
  for (auto& fd : fds) fds_.push_back(std::move(fd));
  // A receive of zero bytes is the end of the stream; leftover bytes then mean a frame was cut
  // short.
  if (bytes.empty()) {
    if (buffer_.empty()) return Result(End{});
    return Result(std::string("the handoff connection ended inside a message"));
  }
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
  buffer_.insert(buffer_.end(), first, first + bytes.size());
  return std::nullopt;
}

HandoffReader::Result HandoffReader::next(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Comes before the deadline test, so a message already buffered is returned even when time is
    // up.
    if (auto whole = take_buffered()) return std::move(*whole);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Timeout{};
    pollfd p{fd_, POLLIN, 0};
    // poll takes an int, so one wait is capped at 2^30 ms, about 12 days; a later deadline just
    // goes round the loop again.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fmt::format("could not wait on the handoff socket: {}", std::strerror(errno));
    }
    if (ready == 0) continue;
    std::byte chunk[4096];
    // With 3 descriptors held, 5 more may come. The min keeps the unsigned subtraction from
    // wrapping.
    const std::size_t room = kMaxHandoffFds - std::min(kMaxHandoffFds, fds_.size());
    auto got = platform::recv_with_fds(fd_, chunk, room);
    if (!got) return std::move(got).error();
    if (auto ended = add_received(std::span(chunk, got->bytes), std::move(got->fds))) {
      return std::move(*ended);
    }
  }
}

std::optional<HandoffReader::Result> HandoffReader::next_now() {
  for (;;) {
    if (auto whole = take_buffered()) return whole;
    std::byte chunk[4096];
    const std::size_t room = kMaxHandoffFds - std::min(kMaxHandoffFds, fds_.size());
    auto got = platform::recv_now_with_fds(fd_, chunk, room);
    if (!got) return Result(std::move(got).error());
    // A partial frame stays in buffer_, and the next call carries on from there.
    if (got->would_block) return std::nullopt;
    if (got->truncated) {
      // What did come is closed with the rest: the conversation is over.
      fds_.clear();
      return Result(fmt::format(
          "a message on the local link carried more descriptors than the {} allowed; all were closed",
          room));
    }
    if (auto ended = add_received(std::span(chunk, got->bytes), std::move(got->fds))) return ended;
  }
}

std::optional<std::uint32_t> handoff_wait_exited(int socket_fd) {
  HandoffReader reader(socket_fd);
  for (;;) {
    // The largest time point makes this wait without a practical limit.
    auto next = reader.next(std::chrono::steady_clock::time_point::max());
    auto* message = std::get_if<HandoffReader::Message>(&next);
    if (!message) return std::nullopt;
    if (auto* exited = std::get_if<HandoffMsg::Exited>(&message->msg.msg)) return exited->code;
  }
}

}  // namespace pellora::wire
