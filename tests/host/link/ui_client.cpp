/*
 * Speaks the client side of a framed protocol over a blocking Unix stream socket. Outgoing
 * messages are encoded whole and pushed through one send loop; incoming frames are read in two
 * steps, the header first and then as many payload bytes as it announces. Reads work against a
 * deadline on the steady clock, so interrupted or partial reads do not restart the wait. The
 * descriptor is the only state: -1 means not connected, and a failed connect leaves it so, which
 * is why callers check connected() before the hello.
 */
#include "ui_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "wire/json_writer.h"

namespace pellora::ui_test {

wire::BuildId build_of_executable(const std::string& path, std::string_view version) {
  struct stat st {};
  // A file that cannot be examined gives the identity "0-0" instead of an error.
  if (::stat(path.c_str(), &st) != 0) return {std::string(version), "0-0"};
  // Both numbers are padded to eight hex digits: a size of 4096 bytes becomes 00001000.
  return {std::string(version),
          fmt::format("{:08x}-{:08x}", static_cast<std::uint32_t>(st.st_mtime),
                      static_cast<std::uint32_t>(st.st_size))};
}

wire::Hello hello_with(const wire::BuildId& build, std::vector<wire::ClientWindow> windows,
                       std::optional<std::string> identifier) {
  wire::Hello hello;
  hello.build = build;
  hello.pid = static_cast<std::uint32_t>(::getpid());
  hello.identifier = std::move(identifier);
  // A default only; the fixture overwrites it, for instance with "reconnect".
  hello.reason = "launch";
  hello.windows = std::move(windows);
  return hello;
}

UiClient::UiClient(const std::string& socket_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the field holds keeps the last zero of `addr` as the terminator.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

UiClient::~UiClient() { close(); }

UiClient::UiClient(UiClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UiClient& UiClient::operator=(UiClient&& other) noexcept {
  // Without this test a self-move would close the live connection.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void UiClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops because the kernel may take only part of the bytes at a time. On false, some of them may
// already have gone out.
bool UiClient::send_raw(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool UiClient::send(const wire::ClientMsg& msg) {
  auto frame = wire::encode_message_frame(msg);
  if (!frame) return false;
  return send_raw(std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
}

UiClient::Got UiClient::read_exact(std::uint8_t* out, std::size_t n,
                                   std::chrono::steady_clock::time_point deadline, bool* started) {
  std::size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout from poll, which would wait forever.
    if (left.count() <= 0) return Got::Timeout;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Got::Error;
    if (ready == 0) return Got::Timeout;
    const ssize_t r = ::recv(fd_, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // A peer that closes with unread data in its queue shows up as a reset, so that counts as the
    // end too.
    if (r < 0) return errno == ECONNRESET ? Got::End : Got::Error;
    if (r == 0) return Got::End;
    got += static_cast<std::size_t>(r);
    if (started) *started = true;
  }
  return Got::Ok;
}

ReadResult UiClient::read(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return ReadFailure{"not connected"};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t header[5];
  switch (read_exact(header, 5, deadline, nullptr)) {
    case Got::Ok: break;
    case Got::End: return ReadEnd{};
    case Got::Timeout: return ReadTimeout{};
    case Got::Error: return ReadFailure{std::strerror(errno)};
  }
  const std::uint32_t length = wire::get_u32_le(header);
  // The length counts the kind byte, so 6 means a payload of 5. Checking before the allocation
  // keeps a length of 0 from wrapping in `length - 1`.
  if (length < 1 || length > wire::kMaxFrameLength) return ReadFailure{"a frame of an impossible size"};
  wire::Bytes payload(length - 1);
  // The payload gets 10 s beyond the deadline, so a frame whose header came late can still
  // complete; a 30 s read may take up to 40 s.
  switch (read_exact(payload.data(), payload.size(), deadline + 10s, nullptr)) {
    case Got::Ok: break;
    case Got::End: return ReadFailure{"the stream ended inside a frame"};
    case Got::Timeout: return ReadTimeout{};
    case Got::Error: return ReadFailure{std::strerror(errno)};
  }
  auto frame = wire::decode_frame(header[4], std::move(payload));
  if (!frame) return ReadFailure{frame.error().text};
  return std::move(*frame);
}

std::optional<wire::HostMsg> UiClient::read_message(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Passing only the time left keeps a steady flow of data frames from extending the wait.
    auto got = read(left);
    auto* frame = std::get_if<wire::UiFrame>(&got);
    if (frame == nullptr) return std::nullopt;
    auto* message = std::get_if<wire::UiMessage>(frame);
    if (message == nullptr) continue;
    auto msg = wire::host_msg_from_json(message->text());
    if (!msg) return std::nullopt;
    return std::move(*msg);
  }
}

// Bytes that arrive before the end are discarded and counted; they do not make the result false.
bool UiClient::reads_eof(std::chrono::milliseconds timeout, std::size_t* bytes_seen) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t seen = 0;
  bool end = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      end = r == 0 || errno == ECONNRESET;
      break;
    }
    seen += static_cast<std::size_t>(r);
  }
  if (bytes_seen) *bytes_seen = seen;
  return end;
}

// A refusal is still returned, with `accepted` false. Nothing comes back if sending fails or the
// first message is not a welcome.
std::optional<wire::Welcome> UiClient::hello(const wire::Hello& hello,
                                             std::chrono::milliseconds timeout) {
  if (!send(wire::ClientMsg{hello})) return std::nullopt;
  auto msg = read_message(timeout);
  if (!msg) return std::nullopt;
  auto* welcome = std::get_if<wire::Welcome>(&msg->msg);
  if (welcome == nullptr) return std::nullopt;
  return *welcome;
}

// Message text passes through unparsed, while a data frame is rebuilt as JSON under the "data" key
// that read_output_until looks for.
std::string frame_line(const wire::UiFrame& frame) {
  if (const auto* message = std::get_if<wire::UiMessage>(&frame)) {
    return std::string(message->text());
  }
  const auto& data = std::get<wire::DataFrame>(frame);
  std::vector<std::uint8_t> out;
  wire::JsonWriter w(out);
  w.begin_object().key("data").begin_object();
  w.field("label", data.label).field("sessionId", data.session_id).field("offset", data.offset);
  w.field("text", data.text).end_object().end_object();
  return std::string(out.begin(), out.end());
}

}  // namespace pellora::ui_test
