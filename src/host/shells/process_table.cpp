/*
 * Reads process facts from /proc and keeps a snapshot of them as a tree. process_table_snapshot
 * goes through the numeric entries, parses each stat line, settles the display name and adds the
 * result to a ProcessTable, which then answers from memory. The per-process readers go to /proc at
 * each call, so they can disagree with an older snapshot or find the process gone. Start times are
 * kept as ticks since boot and become system time through one cached boot time.
 */
#include "host/shells/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/utf8_lossy.h"
#include "wire/utf8.h"

namespace pellora::sessions {

namespace {

// The kernel keeps at most 15 bytes of a process's name in comm.
constexpr std::size_t kCommMax = 15;

// Reads a whole (small, /proc) file; nothing when it cannot be opened or read.
std::optional<std::string> read_proc_file(const char* path, std::size_t limit = 1 << 20) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The limit is tested after each chunk, so the text can pass it by up to 4095 bytes. Whatever
    // lies beyond is dropped without a sign to the caller.
    if (out.size() >= limit) break;
  }
  ::close(fd);
  return out;
}

std::string proc_path(pid_t pid, const char* leaf) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "/proc/%d/%s", static_cast<int>(pid), leaf);
  return buf;
}

std::string_view base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The whole text must be a positive number, which sorts the process directories of /proc from
// entries such as "self" or "meminfo".
bool parse_pid(const char* text, pid_t& out) {
  std::string_view s(text);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out > 0;
}

// The code point of the well-formed sequence at `p` (its length already checked).
std::uint32_t decode_utf8(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  // The shift leaves just the payload bits of the lead byte. For C3 A9, len is 2 and the mask
  // 0x1F, so 3 is kept; the next byte adds 0x29, giving U+00E9.
  std::uint32_t cp = p[0] & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  return cp;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool has_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = wire::utf8_sequence_length(p + i, text.size() - i);
    if (len == 0) {
      // A malformed byte is stepped over singly, so the loop still advances and the next sequence
      // is found.
      ++i;
      continue;
    }
    if (is_unicode_space(decode_utf8(p + i, len))) return true;
    i += len;
  }
  return false;
}

}  // namespace

// ---- the table ----

void ProcessTable::add(pid_t pid, pid_t ppid, std::string_view name,
                       std::optional<std::uint64_t> start_ticks) {
  Entry entry;
  entry.ppid = ppid;
  // Offsets stay valid when names_ grows and moves its buffer. A view handed out by name() does
  // not, so it must not be kept across a later add.
  entry.name_begin = static_cast<std::uint32_t>(names_.size());
  entry.name_size = static_cast<std::uint32_t>(name.size());
  entry.start_ticks = start_ticks;
  names_.append(name);
  entries_[pid] = entry;
  // The parent needs no entry of its own, so processes can be added in any order. A process listed
  // as its own child would send a downward walk round in a loop.
  if (ppid != 0 && ppid != pid && !is_console_host(pid)) children_[ppid].push_back(pid);
}

// Works before or after add: a pid marked first is held back there, a pid added first is taken out
// of its parent's list here. The entry itself stays, so name and parent still answer.
void ProcessTable::add_console_host(pid_t pid) {
  if (!console_hosts_.insert(pid).second) return;
  auto entry = entries_.find(pid);
  if (entry == entries_.end()) return;
  auto siblings = children_.find(entry->second.ppid);
  if (siblings == children_.end()) return;
  auto& list = siblings->second;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == pid) {
      list.erase(it);
      break;
    }
  }
}

std::optional<std::string_view> ProcessTable::name(pid_t pid) const {
  auto it = entries_.find(pid);
  if (it == entries_.end()) return std::nullopt;
  return std::string_view(names_).substr(it->second.name_begin, it->second.name_size);
}

std::optional<pid_t> ProcessTable::parent(pid_t pid) const {
  auto it = entries_.find(pid);
  if (it == entries_.end()) return std::nullopt;
  return it->second.ppid;
}

// The span points into the table's own list; adding or marking a child of this pid can invalidate
// it.
std::span<const pid_t> ProcessTable::children(pid_t pid) const {
  auto it = children_.find(pid);
  if (it == children_.end()) return {};
  return it->second;
}

// An unknown pid and a known pid without a start time both give an empty result.
std::optional<std::uint64_t> ProcessTable::start_ticks(pid_t pid) const {
  auto it = entries_.find(pid);
  if (it == entries_.end()) return std::nullopt;
  return it->second.start_ticks;
}

std::optional<SystemTime> ProcessTable::start_time(pid_t pid) const {
  auto ticks = start_ticks(pid);
  if (!ticks) return std::nullopt;
  return start_time_from_ticks(*ticks);
}

// ---- /proc readers ----

std::optional<ProcessStat> process_stat_parse(std::string_view line) {
  std::size_t open = line.find('(');
  // The last closing parenthesis ends the name, since the name may hold some itself: "7 (a) b) S
  // 1" gives the comm "a) b".
  std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessStat stat;
  stat.comm = std::string(line.substr(open + 1, close - open - 1));
  // The fields after the name, counted from 3 (the state) on.
  std::string_view rest = line.substr(close + 1);
  // The counter goes up before each token is looked at, so starting from 2 makes the state field
  // 3, the parent field 4 and the start field 22.
  int field = 2;
  bool have_ppid = false;
  bool have_start = false;
  std::size_t pos = 0;
  while (pos < rest.size() && !(have_ppid && have_start)) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    if (pos >= rest.size()) break;
    std::size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    std::string_view token = rest.substr(pos, end - pos);
    if (field == 4) {
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), stat.ppid);
      have_ppid = ec == std::errc() && p == token.data() + token.size();
      if (!have_ppid) return std::nullopt;
    } else if (field == 22) {
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), stat.start_ticks);
      have_start = ec == std::errc() && p == token.data() + token.size();
      if (!have_start) return std::nullopt;
    }
    pos = end;
  }
  // A line that ends before field 22 is refused as a whole rather than returned half filled.
  if (!have_ppid || !have_start) return std::nullopt;
  return stat;
}

std::optional<ProcessStat> process_stat(pid_t pid) {
  // A stat line is far shorter than the buffer, and the kernel hands it over in one read; a
  // line that fills the buffer is read again in full.
  char buf[2048];
  const std::string path = proc_path(pid, "stat");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // The process can end between open and read; the read then fails and the process counts as gone.
  if (n <= 0) return std::nullopt;
  if (static_cast<std::size_t>(n) < sizeof buf) {
    return process_stat_parse(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  auto text = read_proc_file(path.c_str(), 1 << 16);
  if (!text) return std::nullopt;
  return process_stat_parse(*text);
}

std::string process_display_name(pid_t pid, const std::string& comm) {
  // A comm of exactly 15 bytes may be cut or complete, so a longer base name has to begin with it
  // before it is used: gnome-session-b becomes gnome-session-binary. Shorter names skip the extra
  // reads.
  if (comm.size() != kCommMax) return comm;
  if (auto exe = process_exe(pid)) {
    std::string_view path = *exe;
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel adds this suffix to the link target once the executable's file has been removed,
    // as when a package is upgraded under a running process.
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      path.remove_suffix(kDeleted.size());
    }
    std::string_view base = base_name(path);
    if (base.size() > comm.size() && base.compare(0, comm.size(), comm) == 0) {
      return std::string(base);
    }
  }
  // argv[0] alone: the first NUL-ended piece of the command line.
  if (auto cmdline = read_proc_file(proc_path(pid, "cmdline").c_str(), 4096)) {
    std::string_view first(*cmdline);
    first = first.substr(0, first.find('\0'));
    std::string_view base = base_name(first);
    if (base.size() > comm.size() && base.compare(0, comm.size(), comm) == 0) {
      return std::string(base);
    }
  }
  return comm;
}

std::optional<SystemTime> boot_time() {
  static std::once_flag once;
  static std::optional<SystemTime> value;
  // Fixing the value once gives equal ticks the same system time at each call, even if the wall
  // clock is set meanwhile. A failure is kept too and not tried again.
  std::call_once(once, [] {
    timespec real{};
    timespec since_boot{};
    if (::clock_gettime(CLOCK_REALTIME, &real) == 0 &&
        ::clock_gettime(CLOCK_BOOTTIME, &since_boot) == 0) {
      // The nanosecond part may be negative and then borrows from the seconds: 1000.2 s of wall
      // clock less 100.7 s since boot is 900,000,000 - 500,000 = 899,500,000 microseconds.
      const std::int64_t us = (static_cast<std::int64_t>(real.tv_sec) - since_boot.tv_sec) * 1'000'000 +
                              (static_cast<std::int64_t>(real.tv_nsec) - since_boot.tv_nsec) / 1000;
      value = SystemTime(std::chrono::microseconds(us));
      return;
    }
    auto text = read_proc_file("/proc/stat");
    if (!text) return;
    std::size_t pos = text->find("\nbtime ");
    if (pos == std::string::npos) return;
    // Steps over the newline, "btime" and the space. The leading newline in the search ties the
    // match to the start of a line.
    pos += 7;
    std::size_t end = text->find('\n', pos);
    std::string_view digits = std::string_view(*text).substr(pos, end - pos);
    std::int64_t seconds = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec == std::errc()) value = SystemTime(std::chrono::seconds(seconds));
  });
  return value;
}

long clock_ticks_per_second() {
  static const long ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    // sysconf reports failure as -1; the fallback also keeps the divisions by this value away from
    // zero.
    return t > 0 ? t : 100;
  }();
  return ticks;
}

std::optional<SystemTime> start_time_from_ticks(std::uint64_t ticks) {
  auto boot = boot_time();
  if (!boot) return std::nullopt;
  const long hz = clock_ticks_per_second();
  // Whole seconds and the remainder are scaled apart, because multiplying all the ticks by a
  // million first could overflow. At 100 ticks per second, 12345 ticks give 123 s and 45 ticks, or
  // 123,450,000 microseconds.
  const auto since_boot = std::chrono::microseconds(
      static_cast<std::int64_t>(ticks / static_cast<std::uint64_t>(hz)) * 1'000'000 +
      static_cast<std::int64_t>(ticks % static_cast<std::uint64_t>(hz)) * 1'000'000 / hz);
  SystemTime when = *boot + since_boot;
  if (when <= SystemTime()) return std::nullopt;
  return when;
}

std::optional<SystemTime> process_start_time(pid_t pid) {
  auto stat = process_stat(pid);
  if (!stat) return std::nullopt;
  return start_time_from_ticks(stat->start_ticks);
}

std::optional<std::vector<std::string>> process_argv(pid_t pid) {
  auto text = read_proc_file(proc_path(pid, "cmdline").c_str());
  if (!text || text->empty()) return std::nullopt;
  // Only the final terminator goes, so empty arguments survive: "ls", NUL, NUL yields "ls" and an
  // empty argument.
  if (text->back() == '\0') text->pop_back();
  std::vector<std::string> argv;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) {
      argv.emplace_back(*text, start);
      break;
    }
    argv.emplace_back(*text, start, end - start);
    start = end + 1;
  }
  return argv;
}

std::optional<std::string> process_exe(pid_t pid) {
  std::string path = proc_path(pid, "exe");
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink neither ends the text with a NUL nor reports a cut, so a result that fills the buffer
  // may be incomplete and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> process_command_line(pid_t pid) {
  auto argv = process_argv(pid);
  if (!argv) return std::nullopt;
  std::string out;
  for (const auto& raw : *argv) {
    std::string arg = stream::utf8_decode_lossy(std::string_view(raw));
    // An empty first argument has already been written as a pair of quotes, so out is not empty
    // and the separator still follows it.
    if (!out.empty()) out += ' ';
    if (arg.empty() || has_white_space(arg)) {
      out += '"';
      out += arg;
      out += '"';
    } else {
      out += arg;
    }
  }
  return out;
}

std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  // Tells an empty quoted argument from no argument at all: a "" b gives three arguments, while a
  // run of spaces adds none.
  bool started = false;
  bool quoted = false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = wire::utf8_sequence_length(p + i, text.size() - i);
    if (len == 0) {
      // A stray byte is taken as it is.
      current += text[i];
      started = true;
      ++i;
      continue;
    }
    std::uint32_t cp = decode_utf8(p + i, len);
    if (cp == '"') {
      // Quotes may open and close inside an argument, so "C D"e becomes the single argument C De.
      // A quote left open runs to the end of the text.
      quoted = !quoted;
      started = true;
    } else if (!quoted && is_unicode_space(cp)) {
      if (started) {
        args.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before the next argument
        // is gathered.
        current.clear();
        started = false;
      }
    } else {
      current.append(text.substr(i, len));
      started = true;
    }
    i += len;
  }
  if (started) args.push_back(std::move(current));
  return args;
}

// ---- the snapshot ----

ProcessTable process_table_snapshot() {
  // Processes are read one after another, not at a single instant, so a child can be present whose
  // parent has no entry.
  ProcessTable table;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return table;
  while (dirent* ent = ::readdir(dir)) {
    pid_t pid = 0;
    if (!parse_pid(ent->d_name, pid)) continue;
    auto stat = process_stat(pid);
    if (!stat) continue;  // gone meanwhile
    table.add(pid, stat->ppid, process_display_name(pid, stat->comm), stat->start_ticks);
  }
  ::closedir(dir);
  return table;
}

}  // namespace pellora::sessions
