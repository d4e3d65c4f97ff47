/*
 * Pairs calls sent to the host with the replies that come back, using a numbered table of
 * callbacks. A request stores its callback under a fresh id and pushes a frame; the callback later
 * leaves the table through a reply, a dropped link or a new attach. Three mutexes guard the link,
 * the leaving reason and the window projects separately, and no method holds two of them at once.
 * Callbacks run after the link lock is released.
 */
#include "app/host_link.h"

#include <utility>

#include "wire/ui_frame.h"

namespace pellora::app {

namespace {

// Settles every call of a table that left the link, outside the link lock.
void settle_all(std::map<std::uint64_t, Settle>& calls, std::string_view text) {
  for (auto& [id, settle] : calls) settle(CallOutcome(unexpected(std::string(text))));
}

}  // namespace

void HostLink::attach(std::shared_ptr<FrameSender> sender) {
  {
    std::lock_guard lock(leaving_mutex_);
    leaving_.reset();
  }
  std::map<std::uint64_t, Settle> dropped;
  {
    std::lock_guard lock(mutex_);
    // Swapping the table out lets the callbacks run unlocked; one that sent a new request under
    // this non-recursive mutex would deadlock.
    dropped.swap(pending_);
    sender_ = std::move(sender);
  }
  settle_all(dropped, kHostNotRunning);
}

std::optional<std::string> HostLink::fail_pending(std::string_view text) {
  std::map<std::uint64_t, Settle> dropped;
  {
    std::lock_guard lock(mutex_);
    // Without a sender the table is already empty, because requests are added only while one is
    // set and both places that replace it take the table along.
    if (sender_) {
      sender_.reset();
      dropped.swap(pending_);
    }
  }
  settle_all(dropped, text);
  std::lock_guard lock(leaving_mutex_);
  // Taking the reason out means a second call returns nothing until the host gives another.
  return std::exchange(leaving_, std::nullopt);
}

bool HostLink::linked() const {
  std::lock_guard lock(mutex_);
  return sender_ != nullptr;
}

bool HostLink::request(std::string_view label, std::string_view op, nlohmann::json args, Settle settle) {
  {
    // Held for the whole request, so calls are queued in the order of their ids.
    std::lock_guard lock(mutex_);
    if (sender_) {
      // The counter starts at 1 and is not reset by attach, so a late reply from an earlier
      // connection cannot match a newer call.
      const std::uint64_t id = ++counter_;
      auto frame = wire::encode_message_frame(
          wire::ClientMsg{wire::client_msg::Call{id, std::string(op), std::string(label), std::move(args)}});
      if (frame) {
        // The callback moves into the table before the push, so a refused push has to move it back
        // out for the failure path below.
        auto entry = pending_.insert_or_assign(id, std::move(settle)).first;
        if (sender_->push(std::move(*frame))) return true;
        settle = std::move(entry->second);
        pending_.erase(entry);
      }
    }
  }
  settle(CallOutcome(unexpected(std::string(kHostNotRunning))));
  return false;
}

bool HostLink::notify(std::string_view label, std::string_view op, nlohmann::json args) {
  return notify_message(wire::ClientMsg{
      wire::client_msg::Call{std::nullopt, std::string(op), std::string(label), std::move(args)}});
}

bool HostLink::notify_message(const wire::ClientMsg& msg) {
  std::lock_guard lock(mutex_);
  if (!sender_) return false;
  auto frame = wire::encode_message_frame(msg);
  return frame && sender_->push(std::move(*frame));
}

void HostLink::route_reply(std::uint64_t id, CallOutcome outcome) {
  Settle settle;
  {
    std::lock_guard lock(mutex_);
    if (!sender_) return;
    // Lookup and removal share one lock, so a reply and a dropping link cannot both settle the
    // same call.
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    settle = std::move(it->second);
    pending_.erase(it);
  }
  settle(std::move(outcome));
}

void HostLink::set_leaving(std::string reason) {
  std::lock_guard lock(leaving_mutex_);
  leaving_ = std::move(reason);
}

std::optional<std::string> HostLink::window_project(std::string_view label) const {
  std::lock_guard lock(projects_mutex_);
  auto it = projects_.find(label);
  if (it == projects_.end()) return std::nullopt;
  return it->second;
}

void HostLink::set_window_project(std::string_view label, std::string project_id) {
  std::lock_guard lock(projects_mutex_);
  projects_.insert_or_assign(std::string(label), std::move(project_id));
}

void HostLink::forget_window_project(std::string_view label) {
  std::lock_guard lock(projects_mutex_);
  if (auto it = projects_.find(label); it != projects_.end()) projects_.erase(it);
}

}  // namespace pellora::app
