#pragma once
// The app's half of the UI pipe for tests: a blocking client of the UI socket that writes ClientMsg
// frames and reads the host's frames, built on the shared codec.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wire/build_id.h"
#include "wire/frame.h"
#include "wire/ui_frame.h"
#include "wire/ui_messages.h"

namespace pellora::ui_test {

using namespace std::chrono_literals;

// The build identity of an executable file, as that program reports its own: its version and the
// low 32 bits of its mtime and size in hex.
wire::BuildId build_of_executable(const std::string& path, std::string_view version);

// A hello of this process with the given build, windows and identifier.
wire::Hello hello_with(const wire::BuildId& build, std::vector<wire::ClientWindow> windows = {},
                       std::optional<std::string> identifier = std::string(wire::kDesktopIdentifier));

// What one read gave: a frame, the end of the stream, nothing within the time, or a failure.
struct ReadEnd {};
struct ReadTimeout {};
struct ReadFailure {
  std::string text;
};
using ReadResult = std::variant<wire::UiFrame, ReadEnd, ReadTimeout, ReadFailure>;

class UiClient {
 public:
  UiClient() = default;
  explicit UiClient(const std::string& socket_path);
  ~UiClient();
  UiClient(UiClient&& other) noexcept;
  UiClient& operator=(UiClient&& other) noexcept;
  UiClient(const UiClient&) = delete;
  UiClient& operator=(const UiClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(const wire::ClientMsg& msg);
  bool send_raw(std::string_view bytes);
  // Reads one frame within `timeout`.
  ReadResult read(std::chrono::milliseconds timeout = 30s);
  // The next kind-1 frame decoded as a HostMsg, skipping data frames; nothing at the end, the
  // deadline, or a failure.
  std::optional<wire::HostMsg> read_message(std::chrono::milliseconds timeout = 30s);
  // True when the stream ends within `timeout` with nothing more read (counted into `bytes_seen`).
  bool reads_eof(std::chrono::milliseconds timeout = 30s, std::size_t* bytes_seen = nullptr);

  // Sends the hello and reads the welcome.
  std::optional<wire::Welcome> hello(const wire::Hello& hello, std::chrono::milliseconds timeout = 30s);

  void close();

 private:
  // Reads exactly n bytes before the deadline; false on the end, the deadline or an error.
  enum class Got { Ok, End, Timeout, Error };
  Got read_exact(std::uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point deadline,
                 bool* started);

  int fd_ = -1;
};

// One line of the test client's output for a frame: a message's JSON text as it came, or a data
// frame as {"data":{"label","sessionId","offset","text"}}.
std::string frame_line(const wire::UiFrame& frame);

}  // namespace pellora::ui_test
