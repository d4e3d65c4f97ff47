/*
 * Gives loop tests a hand-moved clock, a socket host driven by the test, and the app's session
 * loop on a background thread. Test and runtime threads meet in mutex-guarded lists with condition
 * variables, so a test waits for a recorded event before taking its next step. Typically a test
 * accepts the hello, sends host messages, then advances the clock once the loop has asked for a
 * wait. The host's socket calls block the thread that makes them, and its descriptors have no
 * lock.
 */
#include "loop_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstring>

#include "pellora/version.h"
#include "platform/link_folder.h"
#include "wire/ui_frame.h"

namespace pellora::app_test {

namespace asio = boost::asio;

std::chrono::steady_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point(now_);
}

// The returned function captures this, so the clock must outlive its use. A zero-length wait still
// suspends until the next advance, because due times are checked only there.
std::function<asio::awaitable<void>(std::chrono::milliseconds)> FakeClock::sleeper() {
  return [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
    // Expiry at the maximum time point means real time never ends the wait; only the cancel posted
    // by advance does.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      requested_.push_back(d);
      waiters_.push_back({now_ + d, timer});
      changed_.notify_all();
    }
    boost::system::error_code ec;
    // Cancelling completes the wait with an error; redirecting it into ec lets the coroutine
    // resume normally instead of throwing.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
}

// With the clock at 0, a 500 ms wait is due at 500: advancing by 200 leaves it listed, and a
// further 300 reaches 500 and releases it.
void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->due <= now_) {
      // Posting runs the cancel on the timer's own executor. On a single-threaded runtime it
      // therefore comes after a coroutine that has just registered reaches its async_wait; a
      // direct cancel could arrive before that and be lost.
      if (auto timer = it->timer.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::chrono::milliseconds> FakeClock::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

// Counts waits since construction, including finished ones, so n is a running total rather than
// the number now pending.
bool FakeClock::wait_requested(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requested_.size() >= n; });
}

// Failure doesn't throw: listener_ stays -1 and accept_hello then returns nothing. A leftover
// socket file is unlinked first, since bind refuses a path that exists.
ScriptedHost::ScriptedHost(std::string name) : name_(std::move(name)) {
  auto path = platform::link_socket_path(name_);
  if (!path) return;
  path_ = *path;
  ::unlink(path_.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array keeps the terminating zero from the initializer.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0) {
    ::close(listener_);
    listener_ = -1;
  }
}

ScriptedHost::~ScriptedHost() {
  drop();
  if (listener_ >= 0) ::close(listener_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void ScriptedHost::drop() {
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
}

// One deadline covers header and payload together. Nothing is returned on timeout, end of stream
// or a read error.
std::optional<wire::Bytes> ScriptedHost::read_frame(std::uint8_t& kind, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto read_exact = [&](std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{conn_, POLLIN, 0};
      // A timed-out or interrupted poll goes round again, where the deadline check decides whether
      // to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t r = ::read(conn_, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  std::uint8_t header[5];
  if (conn_ < 0 || !read_exact(header, 5)) return std::nullopt;
  // The length is little-endian and counts the kind byte: 06 00 00 00 01 gives length 6, kind 1
  // and a 5-byte payload. The top byte is widened to unsigned before the shift so that it can't
  // overflow a signed int.
  const std::uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t(header[3]) << 24);
  kind = header[4];
  wire::Bytes payload(length - 1);
  if (!read_exact(payload.data(), payload.size())) return std::nullopt;
  return payload;
}

// Closes the previous connection first. The timeout applies separately to the accept and to each
// frame read, and a first message of another type yields nothing but leaves the connection open.
std::optional<wire::Hello> ScriptedHost::accept_hello(std::chrono::milliseconds timeout) {
  drop();
  pollfd p{listener_, POLLIN, 0};
  if (listener_ < 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  auto msg = read_message(timeout);
  if (!msg) return std::nullopt;
  if (auto* hello = std::get_if<wire::Hello>(&msg->msg)) return *hello;
  return std::nullopt;
}

// Skips frames of other kinds and payloads that don't decode. Every frame gets the full timeout,
// so the whole call can take longer than that.
std::optional<wire::ClientMsg> ScriptedHost::read_message(std::chrono::milliseconds timeout) {
  for (;;) {
    std::uint8_t kind = 0;
    auto payload = read_frame(kind, timeout);
    if (!payload) return std::nullopt;
    if (kind != 1) continue;
    auto msg = wire::client_msg_from_json(
        std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    if (msg) return *msg;
  }
}

bool ScriptedHost::write(const wire::Bytes& frame) {
  std::size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end the
    // test process.
    const ssize_t w = ::send(conn_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

bool ScriptedHost::send(const wire::HostMsg& msg) {
  auto frame = wire::encode_host_message_frame(msg);
  return frame && write(*frame);
}

LoopRun::LoopRun() {
  // The work guard keeps run() from returning while nothing has been started yet.
  work_.emplace(io_.get_executor());
  thread_ = std::thread([this] { io_.run(); });
}

LoopRun::~LoopRun() {
  // Stopping abandons coroutines still suspended, and joining before the members are destroyed
  // keeps the thread from touching them afterwards.
  io_.stop();
  thread_.join();
}

void LoopRun::note(std::string line) {
  std::lock_guard lock(mutex_);
  seen_.push_back(std::move(line));
  changed_.notify_all();
}

// Fills only the seams a test left empty. The default launch records the request and reports pid 0
// without starting a process.
void LoopRun::start(app::LoopOptions o) {
  if (!o.log) o.log = [this](std::string_view line) { note(std::string(line)); };
  if (!o.fatal) o.fatal = [this](std::string_view text) { note(fmt::format("fatal {}", text)); };
  if (!o.relaunch_for_host) o.relaunch_for_host = [this] { note("relaunch"); };
  if (!o.quit) o.quit = [this] { note("quit"); };
  if (!o.launch_host) {
    o.launch_host = [this](bool replace) -> Expected<pid_t> {
      note(replace ? "launch replace" : "launch");
      return pid_t{0};
    };
  }
  if (!o.probe_owner) o.probe_owner = [] { return std::optional<state::Owner>(); };
  if (!o.dont_ask) o.dont_ask = [] { return std::optional<bool>(true); };
  asio::co_spawn(
      io_,
      [this, o = std::move(o)]() mutable -> asio::awaitable<void> {
        co_await app::client_session_run(io_, ctx, prompt, std::move(o));
        std::lock_guard lock(mutex_);
        // Set only once the session returns, which is what wait_ended watches for.
        ended_ = true;
        changed_.notify_all();
      },
      asio::detached);
}

bool LoopRun::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

std::vector<std::string> LoopRun::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// Matches by prefix over everything recorded so far: "launch" is also satisfied by "launch
// replace", and a line noted before the call counts at once.
bool LoopRun::wait_seen(std::string_view line, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& s : seen_) {
      if (s.rfind(line, 0) == 0) return true;
    }
    return false;
  });
}

std::vector<std::string> LoopRun::states() const {
  std::vector<std::string> out;
  for (const auto& e : shell.emitted()) {
    // An event without a state adds an empty string, so it still shows up in the sequence.
    if (e.event == "host-connection") out.push_back(e.payload.value("state", ""));
  }
  return out;
}

wire::Welcome welcome(std::optional<wire::Refusal> refusal) {
  wire::Welcome w;
  w.build = wire::build_id_current(kVersion);
  w.pid = static_cast<std::uint32_t>(::getpid());
  w.identifier = std::string(wire::kDesktopIdentifier);
  // Acceptance is derived from the refusal, so the two fields can't disagree.
  w.accepted = !refusal;
  w.refusal = std::move(refusal);
  return w;
}

}  // namespace pellora::app_test
