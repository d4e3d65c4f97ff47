/*
 * Cuts a byte stream into frames while collecting the descriptors that arrive with it. `next`
 * first tries to hand out a frame from the buffered bytes, and reads or waits only when none is
 * complete, so one read can serve several calls. Bytes and descriptors are queued apart: the
 * caller matches them by calling take_fds while it handles a frame and close_unclaimed afterwards.
 */
#include "keeper/fd_frame_reader.h"

#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/fd_passing.h"
#include "wire/stream_read.h"

namespace pellora::keeper {

namespace asio = boost::asio;

namespace {

// Each read asks for up to this much; a larger frame grows the buffer as its bytes arrive.
constexpr std::size_t kReadChunk = 64 * 1024;
// A buffer grown past this for a large frame goes back to kReadChunk once it is empty.
constexpr std::size_t kKeptBuffer = 1024 * 1024;

}  // namespace

FdFrameReader::FdFrameReader(Socket& socket) : socket_(socket) {}

asio::awaitable<Expected<wire::KeeperFrame, wire::FrameError>> FdFrameReader::next(
    std::uint32_t limit) {
  using Result = Expected<wire::KeeperFrame, wire::FrameError>;
  for (;;) {
    const std::size_t have = end_ - start_;
    if (have >= 4) {
      const std::uint32_t length = wire::get_u32_le(buffer_.data() + start_);
      // The length counts the kind byte, so 1 is a frame with an empty payload and 0 is refused.
      if (length < 1 || length > wire::kMaxFrameLength) {
        co_return Result(unexpected(wire::invalid_data_error(fmt::format("bad frame length {}", length))));
      }
      // Decided from the four length bytes alone, before the body has to be buffered; start_ does
      // not move.
      if (length > limit) co_return Result(unexpected(wire::over_limit_error(length, limit)));
      if (have >= 4 + static_cast<std::size_t>(length)) {
        const std::uint8_t kind = buffer_[start_ + 4];
        const auto* first = buffer_.data() + start_ + wire::kFrameHeaderSize;
        // Copied out, because the lines below may shrink the buffer.
        wire::Bytes payload(first, first + (length - 1));
        start_ += 4 + static_cast<std::size_t>(length);
        if (start_ == end_) {
          start_ = end_ = 0;
          if (buffer_.size() > kKeptBuffer) {
            buffer_.resize(kReadChunk);
            buffer_.shrink_to_fit();
          }
        }
        co_return Result(wire::keeper_parse_frame(kind, std::move(payload)));
      }
    }

    // Room for the next read: the bytes in hand move to the front, and the buffer grows only when a
    // frame needs more than it holds.
    if (buffer_.empty()) buffer_.resize(kReadChunk);
    // A full buffer with handed-out bytes in front gains room by the move alone. It doubles, say
    // from 64 to 128 KiB, only when unfinished bytes fill it from the start, so a large length by
    // itself allocates nothing.
    if (end_ == buffer_.size()) {
      if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, have);
        start_ = 0;
        end_ = have;
      }
      if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    }
    const std::size_t room = std::min(buffer_.size() - end_, kReadChunk);
    auto got = platform::recv_now_with_fds(
        socket_.native_handle(),
        std::span<std::byte>(reinterpret_cast<std::byte*>(buffer_.data() + end_), room), kFdsPerRead);
    if (!got) co_return Result(unexpected(wire::FrameError{wire::FrameErrorKind::Io, got.error()}));
    if (got->would_block) {
      boost::system::error_code ec;
      co_await socket_.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Result(unexpected(wire::detail::frame_read_error(ec)));
      continue;
    }
    end_ += got->bytes;
    for (auto& fd : got->fds) fds_.push_back(std::move(fd));
    // Tested after queueing and before the end of stream, so the descriptors of this read are
    // closed with the rest.
    if (got->truncated || fds_.size() > kMaxQueuedFds) {
      const std::size_t held = fds_.size();
      fds_.clear();
      refused_descriptors_ = true;
      co_return Result(unexpected(wire::invalid_data_error(
          got->truncated
              ? fmt::format("a read brought more descriptors than the {} it takes; closed {}",
                            kFdsPerRead, held)
              : fmt::format("{} descriptors came that no message claimed, more than the {} held; "
                            "closed them",
                            held, kMaxQueuedFds))));
    }
    if (got->bytes == 0) {
      co_return Result(unexpected(
          wire::FrameError{wire::FrameErrorKind::UnexpectedEof, "the stream ended inside a frame"}));
    }
  }
}

std::optional<std::vector<platform::UniqueFd>> FdFrameReader::take_fds(std::size_t count) {
  // A count of zero gives an empty vector, not nullopt.
  if (fds_.size() < count) return std::nullopt;
  std::vector<platform::UniqueFd> taken;
  taken.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    taken.push_back(std::move(fds_.front()));
    fds_.pop_front();
  }
  return taken;
}

std::size_t FdFrameReader::close_unclaimed() {
  // Bytes in hand may belong to a frame whose descriptors are already queued, so closing waits
  // until the buffer is empty.
  if (start_ != end_ || fds_.empty()) return 0;
  const std::size_t closed = fds_.size();
  fds_.clear();
  return closed;
}

}  // namespace pellora::keeper
