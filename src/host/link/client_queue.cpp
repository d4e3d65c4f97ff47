/*
 * Carries frames from several senders to one receiver that writes them to a socket, with all state
 * in a shared Core under its mutex. A frame is sent on the spot when the receiver is waiting and
 * nothing is queued; otherwise it is queued, and a waiter gets the whole queue as one batch. Bytes
 * count as waiting until the receiver reports them written, and the overflow check relies on that
 * count. The queue closes when its last sender goes or when a full queue makes no progress for too
 * long.
 */
#include "host/link/client_queue.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/latency_trace.h"

namespace pellora::host {

using client_queue_detail::Core;

// Leaves waiting_bytes alone: frames taken but not yet written still count against the cap until
// written() reports them.
std::vector<ClientItem> Core::take_all() {
  std::vector<ClientItem> out;
  out.reserve(items.size());
  while (!items.empty()) {
    out.push_back(std::move(items.front()));
    items.pop_front();
  }
  return out;
}

namespace {

// Frames up to this size fit the socket's buffer of a reading app and go whole or in two parts.
constexpr std::size_t kSendNowMaxBytes = 4096;

}  // namespace

bool Core::send_now(wire::Bytes& frame) {
  // A waiter means the writer is waiting for work, so with an empty queue this frame cannot
  // overtake an earlier one.
  if (!waiter || !items.empty() || !direct || frame.size() > kSendNowMaxBytes) return false;
  for (;;) {
    // The mutex is held here, so the call must not block; a closed peer must come back as an
    // error, not as SIGPIPE.
    const ssize_t n = ::send(direct.get(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(frame.size())) return true;
    // Full or failing: the writer sends what is left and meets any failure itself.
    if (n > 0) frame.erase(frame.begin(), frame.begin() + n);
    return false;
  }
}

namespace {

// Wakes a waiting writer with what is queued (the lock is released first).
void wake(std::unique_lock<std::mutex>& lock, Core& core) {
  // Returns with the lock still held when nobody waits; the items then stay queued for a later
  // take.
  if (!core.waiter) return;
  auto waiter = std::move(core.waiter);
  auto items = core.take_all();
  // Completing outside the lock lets the code it runs use the queue again without a deadlock.
  lock.unlock();
  waiter->complete(std::move(items));
}

}  // namespace

ClientSender::ClientSender(std::shared_ptr<Core> core) : core_(std::move(core)) {
  if (core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
}

// Delegating adds one to the sender count. The move below leaves the count alone, since its source
// ends up empty.
ClientSender::ClientSender(const ClientSender& other) : ClientSender(other.core_) {}

ClientSender::ClientSender(ClientSender&& other) noexcept : core_(std::move(other.core_)) {}

// The argument is a copy or a moved value, so after the swap its destructor releases the old core;
// self-assignment works too.
ClientSender& ClientSender::operator=(ClientSender other) noexcept {
  std::swap(core_, other.core_);
  return *this;
}

ClientSender::~ClientSender() { reset(); }

void ClientSender::reset() {
  if (!core_) return;
  // The local reference outlives the lock, so the mutex still exists when it is unlocked, even if
  // this was the last owner.
  auto core = std::move(core_);
  std::unique_lock lock(core->mutex);
  if (--core->senders == 0) {
    core->closed = true;
    wake(lock, *core);
  }
}

bool ClientSender::send(wire::Bytes frame, std::optional<std::promise<void>> done) const {
  if (!core_) return false;
  std::unique_lock lock(core_->mutex);
  if (core_->closed || core_->receiver_gone) return false;
  // Both conditions are needed: with a cap of 1000, 1200 bytes waiting and a stall of 5 s, a frame
  // is still accepted if the last progress was 1 s ago.
  if (core_->waiting_bytes >= core_->cap && core_->now() - core_->last_progress >= core_->stall) {
    core_->closed = true;
    core_->overflowed = true;
    const std::size_t waiting = core_->waiting_bytes;
    // Taken out under the lock and called after its release, so the hook runs once and may itself
    // use the queue.
    auto hook = std::move(core_->on_overflow);
    core_->on_overflow = nullptr;
    wake(lock, *core_);
    if (lock.owns_lock()) lock.unlock();
    if (hook) hook(waiting);
    return false;
  }
  // A frame with a promise is always queued, because the promise travels with the item to the
  // writer.
  if (!done && core_->send_now(frame)) {
    trace::latency_mark("host.ui_written");
    return true;
  }
  // Restarts the stall time when bytes begin to wait, so an idle spell before them does not count
  // as a stall.
  if (core_->waiting_bytes == 0) core_->last_progress = core_->now();
  core_->waiting_bytes += frame.size();
  core_->items.push_back(ClientItem{std::move(frame), std::move(done)});
  wake(lock, *core_);
  return true;
}

std::size_t ClientSender::waiting_bytes() const {
  if (!core_) return 0;
  std::lock_guard lock(core_->mutex);
  return core_->waiting_bytes;
}

ClientReceiver& ClientReceiver::operator=(ClientReceiver&& other) noexcept {
  if (this != &other) {
    // The old core moves into a local whose destructor shuts that queue down before the new one is
    // taken over.
    ClientReceiver old(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

ClientReceiver::~ClientReceiver() {
  if (!core_) return;
  std::deque<ClientItem> dropped;
  {
    std::lock_guard lock(core_->mutex);
    core_->receiver_gone = true;
    // Swapped out so that the frames and their promises are destroyed after the lock is released.
    // Destroying an unfulfilled promise gives its future a broken-promise error.
    dropped.swap(core_->items);
    core_->waiting_bytes = 0;
    core_->waiter.reset();
    core_->direct.reset();
  }
}

std::vector<ClientItem> ClientReceiver::try_take() {
  if (!core_) return {};
  std::lock_guard lock(core_->mutex);
  return core_->take_all();
}

void ClientReceiver::written(std::size_t bytes) {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  // Clamped because the count is unsigned: reporting 25 bytes with 10 waiting gives 0 instead of
  // wrapping round.
  core_->waiting_bytes -= std::min(bytes, core_->waiting_bytes);
  if (bytes > 0) core_->last_progress = core_->now();
}

void ClientReceiver::send_directly_to(int socket_fd) {
  if (!core_) return;
  // A descriptor of its own for the same socket, so the caller may close its copy without
  // affecting direct sends.
  platform::UniqueFd copy(::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0));
  std::lock_guard lock(core_->mutex);
  core_->direct = std::move(copy);
}

std::pair<ClientSender, ClientReceiver> client_queue_new(std::size_t cap,
                                                         std::function<void(std::size_t)> on_overflow,
                                                         std::chrono::milliseconds stall, ClientClock now) {
  auto core = std::make_shared<Core>();
  core->cap = cap;
  core->stall = stall;
  core->now = now ? std::move(now) : ClientClock([] { return std::chrono::steady_clock::now(); });
  core->last_progress = core->now();
  core->on_overflow = std::move(on_overflow);
  return {ClientSender(core), ClientReceiver(core)};
}

}  // namespace pellora::host
