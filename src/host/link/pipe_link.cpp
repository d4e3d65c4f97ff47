/*
 * Links one desktop app at a time to the host and turns the host's calls into encoded frames on
 * that app's queue. A connection reserves the link with claim, fills the slot with attach and
 * empties it with gone. Messages come back through handle_client_msg, which settles waiting
 * open_window calls, keeps the window labels and passes other reports to the bound hooks or the
 * job intake. The slot, the pending opens, the bindings and the leaving flag each have their own
 * mutex, and no method holds two of these at once.
 */
#include "host/link/pipe_link.h"

#include <cassert>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/core/desktop_jobs.h"
#include "host/core/host_slots.h"
#include "host/core/resume_batch.h"
#include "host/runtime/host_rt.h"
#include "wire/ui_frame.h"

namespace pellora::host {

namespace {

void log_pipe(std::string_view text) { state::debug_log_echo("desktop-pipe", text); }

bool real_wait(const std::function<bool(std::chrono::milliseconds)>& ready_within,
               std::chrono::milliseconds limit) {
  return ready_within(limit);
}

// The open and leave waits block a plain thread: the answer they wait for is read by a task of the
// host runtime, which a worker blocked here could be holding up.
void assert_not_runtime_worker() { assert(!state::rt_on_worker_thread()); }

// The returned function refers to the future, which must outlive it; both callers use it while the
// future is still their local variable.
template <class T>
std::function<bool(std::chrono::milliseconds)> future_ready(std::future<T>& future) {
  return [&future](std::chrono::milliseconds limit) {
    return future.wait_for(limit) == std::future_status::ready;
  };
}

}  // namespace

PipeLink::PipeLink() : wait_(real_wait) {}

void PipeLink::bind(std::weak_ptr<HostCore> core, sessions::DesktopJobSender jobs,
                    DesktopClientHooks hooks) {
  std::lock_guard lock(bind_mutex_);
  core_ = std::move(core);
  jobs_ = std::move(jobs);
  hooks_ = std::move(hooks);
}

void PipeLink::set_wait(LinkWait wait) {
  std::lock_guard lock(bind_mutex_);
  wait_ = wait ? std::move(wait) : LinkWait(real_wait);
}

std::shared_ptr<HostCore> PipeLink::core() const {
  std::lock_guard lock(bind_mutex_);
  return core_.lock();
}

// ---- the client slot ----

bool PipeLink::is_connected() const {
  std::lock_guard lock(slot_mutex_);
  return slot_.linked;
}

bool PipeLink::has_window(const std::string& label) const {
  std::lock_guard lock(slot_mutex_);
  return slot_.linked && slot_.labels.count(label) != 0;
}

std::vector<std::string> PipeLink::window_labels() const {
  std::lock_guard lock(slot_mutex_);
  if (!slot_.linked) return {};
  return {slot_.labels.begin(), slot_.labels.end()};
}

// Does nothing, because a bare flag lacks the connection id and sender a slot needs; linking goes
// through attach and gone.
void PipeLink::set_connected(bool) {}

void PipeLink::set_window(const std::string& label, bool present) {
  std::lock_guard lock(slot_mutex_);
  if (!slot_.linked) return;
  if (present) {
    slot_.labels.insert(label);
  } else {
    slot_.labels.erase(label);
  }
}

void PipeLink::forget_window(const std::string& label) { set_window(label, false); }

// Reserves the link for one connection until attach or unclaim. Zero stands for no claim, so
// connection ids must not be zero. After claim(7), claim(8) fails while claim(7) succeeds again;
// once an app is linked, every claim fails.
bool PipeLink::claim(std::uint64_t connection) {
  std::lock_guard lock(slot_mutex_);
  if (slot_.linked || (claimed_by_ != 0 && claimed_by_ != connection)) return false;
  claimed_by_ = connection;
  return true;
}

void PipeLink::unclaim(std::uint64_t connection) {
  std::lock_guard lock(slot_mutex_);
  if (claimed_by_ == connection) claimed_by_ = 0;
}

void PipeLink::attach(std::uint64_t connection, pid_t pid, ClientSender sender,
                      std::set<std::string> labels) {
  Slot old;
  {
    std::lock_guard lock(slot_mutex_);
    if (claimed_by_ == connection) claimed_by_ = 0;
    old = std::move(slot_);
    slot_ = Slot{true, std::move(sender), std::move(labels), connection, pid};
  }
  // The old sender goes here, outside the lock.
}

bool PipeLink::is_leaving() const {
  std::lock_guard lock(leaving_mutex_);
  return leaving_;
}

// Clears the slot only for the connection that owns it: when 8 has replaced 7, a late gone(7)
// returns nullopt and leaves 8 linked. The slot is emptied before the pending opens are taken, and
// open_window registers before it sends, so an open still waiting on this app is found here and
// failed at once instead of waiting out its limit.
std::optional<std::vector<std::string>> PipeLink::gone(std::uint64_t connection) {
  Slot old;
  {
    std::lock_guard lock(slot_mutex_);
    if (!slot_.linked || slot_.connection != connection) return std::nullopt;
    old = std::move(slot_);
    slot_ = Slot{};
  }
  std::map<std::uint64_t, std::promise<wire::OpenOutcome>> waiting;
  {
    std::lock_guard lock(opening_mutex_);
    waiting.swap(opening_);
  }
  for (auto& [request, promise] : waiting) {
    promise.set_value(wire::OpenOutcome{wire::OpenOutcome::Failed{"the desktop went away"}});
  }
  return std::vector<std::string>(old.labels.begin(), old.labels.end());
}

// ---- sends ----

bool PipeLink::send_frame(wire::Bytes frame, std::optional<std::promise<void>> done) {
  // The lock is held through the send, so the slot cannot be swapped between the check and the
  // queueing. An overflow callback fired by this send therefore runs with slot_mutex_ held.
  std::lock_guard lock(slot_mutex_);
  if (!slot_.linked) return false;
  return slot_.sender.send(std::move(frame), std::move(done));
}

bool PipeLink::send_message(const wire::HostMsg& msg) {
  auto frame = wire::encode_host_message_frame(msg);
  if (!frame) return false;
  return send_frame(std::move(*frame));
}

void PipeLink::send_output(const std::string& label, const std::string& session_id,
                           std::uint64_t offset, std::string_view data) {
  // This test only spares the encoding; send_frame checks again, since the app may go in between.
  if (!is_connected()) return;
  auto frame = wire::encode_data_frame(label, session_id, data, offset);
  if (frame) send_frame(std::move(*frame));
}

void PipeLink::emit(const std::string& label, const std::string& event,
                    const nlohmann::json& payload) {
  if (!is_connected()) return;
  auto frame = wire::encode_json_frame(
      [&](wire::JsonWriter& w) { wire::write_event_message(w, event, &label, payload); });
  if (frame) send_frame(std::move(*frame));
}

void PipeLink::emit_to_all(const std::string& event, const nlohmann::json& payload) {
  if (!is_connected()) return;
  auto frame = wire::encode_json_frame(
      [&](wire::JsonWriter& w) { wire::write_event_message(w, event, nullptr, payload); });
  if (frame) send_frame(std::move(*frame));
}

// A destroyed window is forgotten before the message is sent, so has_window turns false at once
// and not only with the app's Closed report. allow_foreground also runs first, ahead of the app's
// handling of Focus.
void PipeLink::window_ops(const std::string& label, const std::vector<wire::WindowOp>& ops) {
  bool focus = false;
  for (const auto& op : ops) {
    if (std::holds_alternative<wire::WindowOp::Destroy>(op.op)) forget_window(label);
    if (std::holds_alternative<wire::WindowOp::Focus>(op.op)) focus = true;
  }
  if (focus) allow_foreground();
  send_message(wire::HostMsg{wire::HostMsg::Window{label, ops}});
}

void PipeLink::set_taskbar(const std::string& label, std::uint8_t state, std::uint32_t progress) {
  send_message(wire::HostMsg{wire::HostMsg::Taskbar{label, state, progress}});
}

void PipeLink::clear_taskbar(const std::string& label) {
  send_message(wire::HostMsg{wire::HostMsg::ClearTaskbar{label}});
}

void PipeLink::launch_client(const std::optional<std::string>& focus_session) {
  if (const auto& launch = state::host_slots().launch_desktop_client) launch(focus_session);
}

// ---- opening a window ----

Expected<OpenedWindow> PipeLink::open_window(const wire::OpenWindow& window) {
  const std::uint64_t request = requests_.fetch_add(1) + 1;
  std::future<wire::OpenOutcome> answer;
  {
    std::promise<wire::OpenOutcome> promise;
    answer = promise.get_future();
    // The entry must exist before the message goes out: an answer that found no entry would be
    // ignored, and this call would wait until its limit.
    std::lock_guard lock(opening_mutex_);
    opening_.emplace(request, std::move(promise));
  }
  if (window.focus) allow_foreground();
  if (!send_message(wire::HostMsg{wire::HostMsg::Open{request, window}})) {
    std::lock_guard lock(opening_mutex_);
    opening_.erase(request);
    return unexpected(no_desktop_to_open(window.label));
  }
  assert_not_runtime_worker();
  LinkWait wait;
  {
    std::lock_guard lock(bind_mutex_);
    wait = wait_;
  }
  const bool ready = wait(future_ready(answer), kOpenWindowWait);
  if (!ready) {
    bool still_waiting = false;
    {
      std::lock_guard lock(opening_mutex_);
      // Removing the entry decides the race: whichever of this call, handle_client_msg and gone
      // takes it out of opening_ settles the outcome alone.
      still_waiting = opening_.erase(request) != 0;
    }
    // Otherwise an answer (or the app's going) took the entry in between and is about to be given:
    // it wins.
    if (still_waiting) {
      // The app may still open the window late, so it is told to destroy it; its late answer finds
      // no entry and adds no label.
      send_message(wire::HostMsg{wire::HostMsg::Window{window.label, {wire::WindowOp{wire::WindowOp::Destroy{}}}}});
      return unexpected(fmt::format("window {} did not open in {}s", window.label,
                                    kOpenWindowWait.count()));
    }
  }
  wire::OpenOutcome outcome;
  // After a lost race, get blocks until the other side sets the value. It throws future_error if
  // the promise was destroyed without one, which is reported as the app's going.
  try {
    outcome = answer.get();
  } catch (const std::future_error&) {
    return unexpected(fmt::format("window {} did not open: {}", window.label, "the desktop went away"));
  }
  return std::visit(
      [&](const auto& o) -> Expected<OpenedWindow> {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, wire::OpenOutcome::Window>) {
          return OpenedWindow{false};
        } else if constexpr (std::is_same_v<O, wire::OpenOutcome::NoNativeWindow>) {
          return OpenedWindow{true};
        } else {
          return unexpected(fmt::format("window {} did not open: {}", window.label, o.error));
        }
      },
      outcome.outcome);
}

// ---- leaving ----

Status<> PipeLink::leaving(const char* reason) {
  {
    // The flag stays set whatever becomes of the send, so only the first call sends its reason:
    // leave_exit after leave_handoff returns Ok without a second message.
    std::lock_guard lock(leaving_mutex_);
    if (leaving_) return Ok{};
    leaving_ = true;
  }
  auto frame = wire::encode_host_message_frame(wire::HostMsg{wire::HostMsg::Leaving{reason}});
  if (!frame) return Ok{};
  // The promise goes into the queue with the frame. The wait ends when it is fulfilled or
  // destroyed, since an abandoned promise also makes its future ready; get is never called, so
  // that throws nothing. Running into the limit still returns Ok.
  std::promise<void> done;
  auto written = done.get_future();
  if (!send_frame(std::move(*frame), std::move(done))) return unexpected("not connected");
  assert_not_runtime_worker();
  LinkWait wait;
  {
    std::lock_guard lock(bind_mutex_);
    wait = wait_;
  }
  (void)wait(future_ready(written), kLeaveWait);
  return Ok{};
}

Status<> PipeLink::leave_handoff() { return leaving("handoff"); }
Status<> PipeLink::leave_exit() { return leaving("exit"); }

// ---- messages of the linked app ----

void PipeLink::handle_client_msg(wire::ClientMsg msg, const ClientSender& replies) {
  auto held = core();
  DesktopClientHooks hooks;
  sessions::DesktopJobSender jobs;
  {
    // The copies let the hooks run without bind_mutex_, so a hook may call methods that take it.
    std::lock_guard lock(bind_mutex_);
    hooks = hooks_;
    jobs = jobs_;
  }
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, wire::ClientMsg::Call>) {
          if (!held) return;
          // The reply holds a copy of the sender passed in and does not go through the slot, so an
          // answer finished late goes to the app that asked and not to one linked since.
          sessions::ReplySender reply(
              std::function<bool(wire::Bytes)>([replies](wire::Bytes frame) {
                return replies.send(std::move(frame));
              }));
          sessions::desktop_op_intake(
              held, jobs, reply,
              sessions::DesktopCall{m.id, std::move(m.op), std::move(m.label), std::move(m.args)});
        } else if constexpr (std::is_same_v<M, wire::ClientMsg::Opened>) {
          std::optional<std::promise<wire::OpenOutcome>> waiter;
          {
            std::lock_guard lock(opening_mutex_);
            auto it = opening_.find(m.request);
            if (it == opening_.end()) return;
            waiter = std::move(it->second);
            opening_.erase(it);
          }
          // The label is added before the waiter is released, so the caller of open_window already
          // finds it with has_window. Other outcomes add no label.
          if (std::holds_alternative<wire::OpenOutcome::Window>(m.outcome.outcome)) {
            set_window(m.label, true);
          }
          waiter->set_value(std::move(m.outcome));
        } else if constexpr (std::is_same_v<M, wire::ClientMsg::Focused>) {
          if (held && hooks.focused) hooks.focused(*held, m.label, m.focused);
        } else if constexpr (std::is_same_v<M, wire::ClientMsg::Geometry>) {
          if (!held || !hooks.geometry) return;
          // A blocking task does the work, so message handling does not wait for the geometry to
          // be saved. The task has its own copies of the hook and the sample and keeps the core
          // alive until it ends.
          state::rt_spawn_blocking([held, geometry = hooks.geometry, observed = m.observed] {
            geometry(*held, observed);
          }).detach();
        } else if constexpr (std::is_same_v<M, wire::ClientMsg::Closed>) {
          forget_window(m.label);
          if (!held || !hooks.closed) return;
          state::rt_spawn_blocking([held, closed = hooks.closed, label = m.label] {
            closed(*held, label);
          }).detach();
        } else if constexpr (std::is_same_v<M, wire::ClientMsg::Goodbye>) {
          log_pipe(fmt::format("the client is going: {}", m.reason));
        }
        // A second hello and unknown messages are ignored.
      },
      msg.msg);
}

void PipeLink::client_connected(const wire::Hello& hello) {
  auto held = core();
  DesktopClientHooks hooks;
  {
    std::lock_guard lock(bind_mutex_);
    hooks = hooks_;
  }
  if (!held || !hooks.connected) return;
  run_in_order([held, connected = hooks.connected, hello] { connected(held, hello); });
}

void PipeLink::client_left(std::vector<std::string> labels) {
  auto held = core();
  DesktopClientHooks hooks;
  {
    std::lock_guard lock(bind_mutex_);
    hooks = hooks_;
  }
  if (!held || !hooks.left) return;
  run_in_order([held, left = hooks.left, labels = std::move(labels)] { left(held, labels); });
}

// Runs jobs one at a time in the order given, so the reaction to an app's leaving cannot overtake
// the one to its linking. While one job runs, two more are just queued, and the same drain takes
// them.
void PipeLink::run_in_order(std::function<void()> job) {
  {
    std::lock_guard lock(reactions_->mutex);
    reactions_->waiting.push_back(std::move(job));
    if (reactions_->running) return;  // the running drain takes it after the ones before it
    reactions_->running = true;
  }
  state::rt_spawn_blocking([reactions = reactions_] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(reactions->mutex);
        // The empty test and the reset of running share one lock, so a job pushed at this moment
        // is either seen by this drain or starts a new one.
        if (reactions->waiting.empty()) {
          reactions->running = false;
          return;
        }
        next = std::move(reactions->waiting.front());
        reactions->waiting.pop_front();
      }
      // The lock is not held here, so a job can run long or queue another without blocking
      // run_in_order.
      next();
    }
  }).detach();
}

}  // namespace pellora::host
