#include "gantrel/login_processes.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "gantrel/watched_file.h"
#include "platform/pidfd_syscalls.h"

namespace pellora::gantrel {
namespace {

constexpr auto kKillAfter = std::chrono::seconds(2);

template <class Number>
bool parse_number(std::string_view text, Number& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  std::string text;
  if (!read_whole_file("/proc/" + std::to_string(pid) + "/stat", text)) return std::nullopt;
  return parse_process_stat(text);
}

// Every process /proc lists now; nothing when /proc cannot be listed.
std::optional<std::vector<ProcessStat>> all_processes() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::vector<ProcessStat> out;
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    if (auto stat = read_process_stat(pid)) out.push_back(*stat);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  // "pid (comm) state ppid pgrp session tty tpgid flags ... starttime ...": the command name may hold
  // blanks and parentheses, so the fields after it are counted from its last ")".
  auto open = text.find(" (");
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessStat stat;
  if (!parse_number(text.substr(0, open), stat.pid)) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // fields[0] is the state (the third field of the line), so field n is fields[n - 3].
  if (fields.size() < 20) return std::nullopt;
  if (!parse_number(fields[2], stat.group) || !parse_number(fields[3], stat.session) ||
      !parse_number(fields[19], stat.start_ticks)) {
    return std::nullopt;
  }
  return stat;
}

std::vector<pid_t> groups_in_sessions(const std::vector<ShellLeader>& leaders,
                                      const std::vector<ProcessStat>& processes) {
  std::set<pid_t> sessions;
  for (const auto& leader : leaders) {
    auto same_pid = std::find_if(processes.begin(), processes.end(),
                                 [&](const ProcessStat& p) { return p.pid == leader.pid; });
    if (same_pid != processes.end() && leader.start_ticks != 0 && same_pid->start_ticks != leader.start_ticks) continue;
    sessions.insert(leader.pid);
  }
  std::set<pid_t> groups;
  for (const auto& p : processes) {
    if (p.group > 0 && sessions.count(p.session) != 0) groups.insert(p.group);
  }
  return {groups.begin(), groups.end()};
}

namespace {

// Sends `signal` to the process group of `member`, a process a scan saw: only while the process
// behind that pid, pinned now, is still the one the scan saw (same start), still in that group and
// not ended. A group lives on while any member does, so its id names that same group until then.
void signal_group_of(const ProcessStat& member, int signal) {
  const int pidfd = platform::detail::sys_pidfd_open(member.pid);
  if (pidfd < 0) return;
  const auto now = read_process_stat(member.pid);
  pollfd ended{pidfd, POLLIN, 0};
  const bool same = now && now->start_ticks == member.start_ticks && now->group == member.group &&
                    ::poll(&ended, 1, 0) == 0;
  if (same) {
    // Through the leader's pidfd where the kernel can (Linux 6.9 on); else by the group's id.
    if (member.pid != member.group ||
        platform::detail::sys_pidfd_send_group_signal(pidfd, signal) != 0) {
      ::kill(-member.group, signal);
    }
  }
  ::close(pidfd);
}

}  // namespace

void signal_sessions(const std::vector<ShellLeader>& leaders,
                     const std::optional<std::vector<ProcessStat>>& processes, int signal) {
  if (!processes) {
    // Each leader's own group, while the leader is the shell that was started.
    for (const auto& leader : leaders) {
      if (leader.start_ticks == 0) continue;
      signal_group_of({leader.pid, leader.pid, leader.pid, leader.start_ticks}, signal);
    }
    return;
  }
  for (pid_t group : groups_in_sessions(leaders, *processes)) {
    // The group is named by its leader where the scan saw it, else by another member.
    const ProcessStat* by = nullptr;
    for (const auto& p : *processes) {
      if (p.group != group) continue;
      if (p.pid == group) {
        by = &p;
        break;
      }
      if (!by) by = &p;
    }
    if (by) signal_group_of(*by, signal);
  }
}

void signal_sessions(const std::vector<ShellLeader>& leaders, int signal) {
  signal_sessions(leaders, all_processes(), signal);
}

ShellLeader shell_leader(pid_t pid) {
  auto stat = read_process_stat(pid);
  return {pid, stat ? stat->start_ticks : 0};
}

void LoginProcesses::add(const ShellLeader& leader) {
  if (leader.pid <= 0) return;
  leaders_.push_back(leader);
  if (leaders_.size() < prune_at_) return;
  if (auto processes = all_processes()) {
    std::vector<ShellLeader> kept;
    for (const auto& l : leaders_) {
      if (!groups_in_sessions({l}, *processes).empty()) kept.push_back(l);
    }
    leaders_ = std::move(kept);
  }
  prune_at_ = std::max<std::size_t>(64, leaders_.size() * 2);
}

void LoginProcesses::hang_up() {
  if (leaders_.empty()) return;
  signal_sessions(leaders_, SIGHUP);
  std::thread([leaders = leaders_] {
    std::this_thread::sleep_for(kKillAfter);
    signal_sessions(leaders, SIGKILL);
  }).detach();
}

}  // namespace pellora::gantrel
