/*
 * Sets up a host core whose road hooks write to the fixture's own members, so a test can drive
 * input and then check what was called. Sessions are built on an in-memory channel: the session
 * keeps the sending end, and the fixture keeps the receiving end under the same id. SetUp must run
 * before sessions are added, since they go into the core it prepares.
 */
#include "road.h"

#include <future>

namespace pellora::input_test {

void InputRoad::SetUp() {
  SessionsTest::SetUp();
  core_->monotonic_now = [this] { return now_; };
  core_->clock = [] { return kWallMs; };
  auto& road = core_->road;
  road.keep_awake_rearm = [this](host::HostCore&) {
    // The flag is and-ed, so one call made with the lock held keeps it false for the rest of the
    // test.
    hooks_unlocked_ &= desktop_state_free();
    ++keep_awake_;
  };
  road.notices_recall_if_pending = [this](host::HostCore&, const std::string& id, bool pending,
                                          bool changed) {
    hooks_unlocked_ &= desktop_state_free();
    recalls_.push_back({id, pending, changed});
  };
  road.broadcast_session_grid = [this](host::HostCore&, const std::string& id,
                                       const wire::GridEpoch& epoch) {
    hooks_unlocked_ &= desktop_state_free();
    grids_.emplace_back(id, epoch);
  };
  road.broadcast_session_activity = [this](host::HostCore&, const std::string& id,
                                           const host::ActivityChange&) {
    hooks_unlocked_ &= desktop_state_free();
    activity_broadcasts_.push_back(id);
  };
  road.broadcast_desktop_state = [this](host::HostCore&) {
    hooks_unlocked_ &= desktop_state_free();
    ++desktop_broadcasts_;
  };
  road.activity_note_input = [this](host::HostCore&, const std::string&) {
    // The exchange empties the slot, so one prepared answer serves one call and later calls get
    // nullopt.
    return std::exchange(next_activity_, std::nullopt);
  };
  road.input_classify_reply = [this](host::HostCore&, const std::string&, std::string_view bytes) {
    auto it = replies_.find(std::string(bytes));
    return it == replies_.end() ? host::ReplyClass::NotAReply : it->second;
  };
}

sessions::LiveSession& InputRoad::add_session(const std::string& id, const std::string& project,
                                              const std::string& status, state::TuiMode mode) {
  auto record = sessions_test::session_record(id, project);
  record.status = status;
  record.tui_mode = mode;
  auto [tx, rx] = sessions::make_channel<std::string>(sessions::kSessionInputChunks);
  queues_[id] = std::move(rx);
  auto s = sessions::pty_session_new(std::move(record), nullptr, std::move(tx), nullptr, 80, 24,
                                     std::nullopt);
  std::lock_guard lock(core_->desktop_state_lock);
  auto& sessions = core_->desktop_state.sessions;
  // emplace keeps an existing entry, so without this erase a repeated id would return the old
  // session, whose receiver was just replaced.
  sessions.erase(id);
  return sessions.emplace(id, std::move(s)).first->second;
}

sessions::LiveSession& InputRoad::live(const std::string& id) {
  return core_->desktop_state.sessions.at(id);
}

std::vector<std::string> InputRoad::sent(const std::string& id) {
  // try_recv does not wait: the loop ends at the first empty read. An id without a queue makes
  // at() throw.
  std::vector<std::string> out;
  while (auto item = queues_.at(id).try_recv()) out.push_back(std::move(*item));
  return out;
}

bool InputRoad::desktop_state_free() {
  // The probe needs its own thread: if the caller holds a standard non-recursive mutex, its own
  // try_lock is undefined behaviour.
  return std::async(std::launch::async, [this] {
           if (!core_->desktop_state_lock.try_lock()) return false;
           core_->desktop_state_lock.unlock();
           return true;
         }).get();
}

}  // namespace pellora::input_test
