#pragma once
// A node's protocol spoken by hand over one TCP connection, as a hostile peer would: the IK
// handshake from a key of its own, then encrypted records of multiplexer frames, sent and read
// only when the test says so. Blocking sockets on loopback; every wait has a limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "overlay/handshake_payload.h"
#include "overlay/mux_frames.h"
#include "overlay/node_keys.h"
#include "overlay/noise_ik.h"
#include "overlay/secure_channel.h"

namespace pellora::overlay::test {

class RawPeer {
 public:
  // Connects to 127.0.0.1:`port`, where the node `node_id` listens. A `receive_buffer` other than
  // 0 is set before the connect, so that what the peer leaves unread backs up at the node soon.
  RawPeer(std::uint16_t port, const Key32& node_id, NodeKey key = NodeKey::generate(), int receive_buffer = 0)
      : node_id_(node_id), key_(std::move(key)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  const NodeKey& key() const { return key_; }
  // Message 1 as sent, for a copy on another connection.
  const std::vector<std::uint8_t>& message_1() const { return message_1_; }

  // Message 1 out, message 2 in: the node's answer, or empty when none came within `limit`.
  std::optional<AnswerPayload> handshake(std::chrono::milliseconds limit = std::chrono::seconds(10),
                                         const std::string& alpn = "pellora/gate/1") {
    auto remote = x25519_from_ed25519(node_id_);
    if (!remote) return std::nullopt;
    auto secret = key_.x25519_secret();
    auto prologue = std::string(kPrologue);
    auto hs = HandshakeIK::initiator({reinterpret_cast<const std::uint8_t*>(prologue.data()), prologue.size()},
                                     secret, *remote);
    message_1_ = hs.write_message_1(encode_hello({alpn, key_.public_key}));
    if (!send_record(message_1_)) return std::nullopt;
    auto m2 = read_record(limit);
    if (!m2) return std::nullopt;
    auto payload = hs.read_message_2(*m2);
    if (!payload) return std::nullopt;
    auto answer = decode_answer(*payload);
    if (answer && answer->accepted) std::tie(send_, recv_) = hs.split();
    return answer;
  }

  // One record as it stands (a copied message 1, say); false when the socket refused it.
  bool send_record(std::span<const std::uint8_t> record) {
    return send_all(framed(record), std::chrono::seconds(10));
  }

  // The frames as one encrypted record behind its length, ready to send.
  std::vector<std::uint8_t> seal(const std::vector<Frame>& frames) {
    std::vector<std::uint8_t> plain;
    for (const auto& f : frames) encode_frame(f, plain);
    return framed(send_.encrypt({}, plain));
  }

  // The frames in one encrypted record; false when the socket did not take them within `limit`.
  bool send_frames(const std::vector<Frame>& frames, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return send_all(seal(frames), limit);
  }

  // What the socket takes of `bytes` within `limit`: the count (0 when it took nothing in time),
  // or -1 once the connection is gone.
  long send_some(std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    if (p.revents & (POLLERR | POLLHUP)) return -1;
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    return n;
  }

  bool send_all(std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::size_t at = 0;
    while (at < bytes.size()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto n = send_some(bytes.subspan(at), left);
      if (n < 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next record as it came; empty at the end of the connection, on an error or after `limit`.
  std::optional<std::vector<std::uint8_t>> read_record(std::chrono::milliseconds limit) {
    std::uint8_t head[2];
    if (!read_exact(head, 2, limit)) return std::nullopt;
    std::vector<std::uint8_t> record((std::size_t(head[0]) << 8) | head[1]);
    if (!read_exact(record.data(), record.size(), limit)) return std::nullopt;
    return record;
  }

  // The frames of the next record; empty as read_record, or when the record does not decrypt.
  std::optional<std::vector<Frame>> read_frames(std::chrono::milliseconds limit) {
    auto record = read_record(limit);
    if (!record) return std::nullopt;
    auto plain = recv_.decrypt({}, *record);
    if (!plain) return std::nullopt;
    return decode_frames(*plain);
  }

  // Reads and drops whatever comes until the node ends the connection (true) or `limit` passes.
  // `bytes` counts what came.
  bool ended_within(std::chrono::milliseconds limit, std::size_t* bytes = nullptr) {
    auto until = std::chrono::steady_clock::now() + limit;
    if (bytes) *bytes += in_.size() - in_at_;
    in_.clear();
    in_at_ = 0;
    char buf[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (bytes) *bytes += static_cast<std::size_t>(n);
    }
  }

 private:
  // A record behind its 16-bit big-endian length.
  static std::vector<std::uint8_t> framed(std::span<const std::uint8_t> record) {
    std::vector<std::uint8_t> out(record.size() + 2);
    out[0] = static_cast<std::uint8_t>(record.size() >> 8);
    out[1] = static_cast<std::uint8_t>(record.size());
    std::copy(record.begin(), record.end(), out.begin() + 2);
    return out;
  }

  // Through a buffer of what the socket gave, so that a flood of small records costs few calls.
  bool read_exact(std::uint8_t* to, std::size_t n, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::size_t at = 0;
    while (at < n) {
      if (in_at_ < in_.size()) {
        auto take = std::min(n - at, in_.size() - in_at_);
        std::copy_n(in_.begin() + static_cast<long>(in_at_), take, to + at);
        in_at_ += take;
        at += take;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      in_.resize(65536);
      auto got = ::recv(fd_, in_.data(), in_.size(), 0);
      if (got <= 0) {
        in_.clear();
        in_at_ = 0;
        return false;
      }
      in_.resize(static_cast<std::size_t>(got));
      in_at_ = 0;
    }
    return true;
  }

  Key32 node_id_;
  NodeKey key_;
  int fd_ = -1;
  std::vector<std::uint8_t> message_1_;
  CipherState send_, recv_;
  std::vector<std::uint8_t> in_;  // read from the socket, not yet taken from in_at_ on
  std::size_t in_at_ = 0;
};

// `count` PING frames, numbered from `first`.
inline std::vector<Frame> pings(std::size_t count, std::uint64_t first = 1) {
  std::vector<Frame> out(count, make_frame(FrameType::ping));
  for (std::size_t i = 0; i < count; ++i) out[i].opaque = first + i;
  return out;
}

// As many PING frames as fill one record.
inline constexpr std::size_t kPingsPerRecord = (kNoiseMaxMessage - kNoiseTagSize) / 14;

}  // namespace pellora::overlay::test
