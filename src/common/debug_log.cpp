#include "common/debug_log.h"

#include "platform/link_folder.h"
#include "wire/utf8.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/process_flags.h"

namespace pellora::state {

namespace {

constexpr const char* kSyncLogName = "pellora-sync.log";

std::string journal_name(std::string_view id) { return fmt::format("pellora-journal-{}.log", id); }

std::atomic<bool> g_sync_debug{false};
std::atomic<DebugClock> g_clock{nullptr};

thread_local std::optional<std::string> t_label;

std::int64_t system_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}


// Opens the private runtime folder, creating it 0700 when missing. Returns -1 when it cannot be had
// or is not a real folder of this user.
int open_runtime_dir() {
  // The folder's rules (ours, a real folder, written by nobody else) are the local links' own.
  auto dir = platform::link_folder_ensure();
  if (!dir) return -1;
  return ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens a file of the runtime folder for appending (or, with truncate, empties it). Never follows a
// symlink and never opens anything but a regular file of this user. Returns -1 on failure.
int open_log_file(std::string_view name, bool truncate) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return -1;
  int dir = open_runtime_dir();
  if (dir < 0) return -1;
  std::string file(name);
  // O_NONBLOCK keeps a planted FIFO from hanging the caller; it changes nothing for a regular file.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : O_APPEND);
  int fd = ::openat(dir, file.c_str(), flags, 0600);
  ::close(dir);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  return fd;
}

// One write call for the whole text; a short write or an error loses the rest.
void write_once(int fd, std::string_view text) {
  while (::write(fd, text.data(), text.size()) < 0 && errno == EINTR) {
  }
}

// Renames a file that has reached kDebugLogRotateBytes to the same name with ".1" (replacing an
// older one). `fd` is the file as opened for appending. Of several writers that find it full at once
// only one renames: each takes the file's lock, and one that finds the name already moved to a newer
// file leaves it. True when the name now stands for a new file that the caller must open.
bool rotate_if_full(int dir, const std::string& file, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kDebugLogRotateBytes) {
    return false;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  struct stat named {};
  bool renamed = false;
  if (::fstatat(dir, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == st.st_ino &&
      named.st_dev == st.st_dev) {
    renamed = ::renameat(dir, file.c_str(), dir, (file + ".1").c_str()) == 0;
  } else {
    renamed = true;  // another writer moved it already
  }
  (void)::flock(fd, LOCK_UN);
  return renamed;
}

void append_to(std::string_view name, std::string_view text) {
  int fd = open_log_file(name, false);
  if (fd < 0) return;
  int dir = open_runtime_dir();
  if (dir >= 0 && rotate_if_full(dir, std::string(name), fd)) {
    ::close(fd);
    fd = open_log_file(name, false);
  }
  if (dir >= 0) ::close(dir);
  if (fd < 0) return;
  write_once(fd, text);
  ::close(fd);
}

// The log files held open for the writers that log on every chunk, by file name: the runtime folder
// each was opened in, its descriptor and when it was last written (a count of held writes).
struct HeldFile {
  std::string folder;
  int fd = -1;
  std::uint64_t used = 0;
};

struct HeldFiles {
  std::mutex lock;  // "held logs"; held for the whole write, so no descriptor closes under a writer
  std::map<std::string, HeldFile, std::less<>> by_name;
  std::uint64_t writes = 0;
};

// At most this many held at once (the sync log and the journals of the busiest sessions); opening
// one more lets go of the one written longest ago.
constexpr std::size_t kHeldFilesMax = 32;

// Never destroyed, like the scope table: detached threads may log while the process exits.
HeldFiles& held_files() {
  static HeldFiles* files = new HeldFiles();
  return *files;
}

void let_go(HeldFiles& files, std::map<std::string, HeldFile, std::less<>>::iterator it) {
  ::close(it->second.fd);
  files.by_name.erase(it);
}

// Appends the text to the held file of `name`, opening it first when it is not held, when the file
// it holds was removed or moved away by a rotation, or when the runtime folder has changed.
void held_append(std::string_view name, std::string_view text) {
  HeldFiles& files = held_files();
  std::lock_guard<std::mutex> hold(files.lock);
  const std::string folder = platform::link_folder_path();
  auto it = files.by_name.find(name);
  if (it != files.by_name.end()) {
    struct stat st {};
    bool reopen = it->second.folder != folder || ::fstat(it->second.fd, &st) != 0 || st.st_nlink == 0;
    if (!reopen && static_cast<std::uint64_t>(st.st_size) >= kDebugLogRotateBytes) {
      // Full: rotated here, or already by another writer; either way the name stands for a new
      // file now.
      const int dir = open_runtime_dir();
      reopen = dir >= 0 && rotate_if_full(dir, std::string(name), it->second.fd);
      if (dir >= 0) ::close(dir);
    }
    if (reopen) {
      let_go(files, it);
      it = files.by_name.end();
    }
  }
  if (it == files.by_name.end()) {
    const int fd = open_log_file(name, false);
    if (fd < 0) return;
    if (files.by_name.size() >= kHeldFilesMax) {
      auto oldest = std::min_element(files.by_name.begin(), files.by_name.end(),
                                     [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      let_go(files, oldest);
    }
    it = files.by_name.emplace(std::string(name), HeldFile{folder, fd, 0}).first;
  }
  it->second.used = ++files.writes;
  write_once(it->second.fd, text);
}

// Lets go of the held file of `name`, if there is one.
void held_release(std::string_view name) {
  HeldFiles& files = held_files();
  std::lock_guard<std::mutex> hold(files.lock);
  if (auto it = files.by_name.find(name); it != files.by_name.end()) let_go(files, it);
}

// Appends "\\xNN" for the byte.
void append_hex_escape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// Whether a byte can go into a line as it is: printable ASCII other than the backslash.
bool plain_byte(unsigned char byte) { return byte >= 0x20 && byte < 0x7F && byte != '\\'; }

struct ScopeTable {
  std::mutex lock;  // "inner scope trace"
  std::unordered_map<std::string, std::pair<std::string, std::int64_t>> open;
};

// Never destroyed: detached threads (the periodic sweeps among them) may still open a scope while
// the process exits and runs its static destructors.
ScopeTable& scope_table() {
  static ScopeTable* table = new ScopeTable();
  return *table;
}

}  // namespace

void sync_debug_set(bool on) { g_sync_debug.store(on, std::memory_order_relaxed); }

bool sync_debug_enabled() { return g_sync_debug.load(std::memory_order_relaxed); }

bool sync_debug_env_on() {
  const char* raw = std::getenv("PELLORA_SYNC_DEBUG");
  if (raw == nullptr) return false;
  std::string_view v(raw);
  if (!wire::utf8_valid(v)) return false;
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

void debug_set_clock(DebugClock clock) { g_clock.store(clock, std::memory_order_release); }

std::int64_t debug_now_unix_ms() {
  DebugClock clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : system_unix_ms();
}

std::string debug_format_time(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms / 1000;
  std::int64_t ms = unix_ms % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) tm = std::tm{};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

void debug_escape_append(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // The plain run as one append.
    std::size_t run = i;
    while (run < n && plain_byte(p[run])) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const unsigned char byte = p[i];
    if (byte < 0x80) {
      switch (byte) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0x1B: out += "\\e"; break;
        default: append_hex_escape(out, byte); break;  // other C0 controls and DEL
      }
      ++i;
      continue;
    }
    const std::size_t length = wire::utf8_sequence_length(p + i, n - i);
    if (length == 0) {
      append_hex_escape(out, byte);  // not UTF-8: the byte on its own
      ++i;
    } else if (length == 2 && byte == 0xC2 && p[i + 1] < 0xA0) {
      out += fmt::format("\\u{:04x}", p[i + 1]);  // a C1 control, U+0080 to U+009F
      i += 2;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
}

std::string debug_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  debug_escape_append(out, text);
  return out;
}

std::string debug_format_line(std::string_view tag, std::string_view message) {
  std::string line = debug_format_time(debug_now_unix_ms());
  line.reserve(line.size() + tag.size() + message.size() + 32);
  line += " [";
  debug_escape_append(line, tag);
  line += "] (t=";
  debug_escape_append(line, debug_thread_label());
  line += ") ";
  debug_escape_append(line, message);
  line += '\n';
  return line;
}

std::string debug_runtime_dir() { return platform::link_folder_path(); }

std::string debug_log_path() { return debug_runtime_dir() + "/" + kSyncLogName; }

std::string debug_journal_path(std::string_view id) {
  return debug_runtime_dir() + "/" + journal_name(id);
}

void debug_append_line(std::string_view line) { append_to(kSyncLogName, line); }

void debug_journal_append(std::string_view id, std::string_view bytes) {
  if (id.empty() || id.find('/') != std::string_view::npos) return;
  append_to(journal_name(id), bytes);
}

void debug_journal_remove(std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos) {
    return;
  }
  const std::string name = journal_name(id);
  held_release(name);
  int dir = open_runtime_dir();
  if (dir < 0) return;
  (void)::unlinkat(dir, name.c_str(), 0);
  (void)::unlinkat(dir, (name + ".1").c_str(), 0);
  ::close(dir);
}

void debug_log_echo(std::string_view tag, std::string_view message) {
  std::string line = debug_format_line(tag, message);
  debug_append_line(line);
  if (headless_flag()) write_once(STDERR_FILENO, line);
}

void debug_log(std::string_view tag, std::string_view message) {
  debug_append_line(debug_format_line(tag, message));
}

void debug_log_held(std::string_view tag, std::string_view message) {
  held_append(kSyncLogName, debug_format_line(tag, message));
}

void debug_log_echo_held(std::string_view tag, std::string_view message) {
  std::string line = debug_format_line(tag, message);
  held_append(kSyncLogName, line);
  if (headless_flag()) write_once(STDERR_FILENO, line);
}

void debug_journal_append_held(std::string_view id, std::string_view bytes) {
  if (id.empty() || id.find('/') != std::string_view::npos) return;
  held_append(journal_name(id), bytes);
}

void debug_start_log(std::string_view context) {
  int fd = open_log_file(kSyncLogName, true);
  if (fd >= 0) ::close(fd);
  debug_log_echo("boot", fmt::format("sync debug log started ({})", context));
}

void debug_log_webview(std::string_view message) {
  if (sync_debug_enabled()) debug_log_echo("webview", message);
}

void debug_set_thread_label(std::string label) {
  // The kernel keeps 15 bytes of a thread name; the log keeps the whole label.
  std::string os_name = label.substr(0, 15);
  (void)::pthread_setname_np(::pthread_self(), os_name.c_str());
  t_label = std::move(label);
}

void debug_set_thread_label_str(std::string_view label) { debug_set_thread_label(std::string(label)); }

std::string debug_thread_label() {
  if (t_label) return *t_label;
  return fmt::format("tid{}", static_cast<long>(::gettid()));
}

DebugScope::DebugScope(DebugScope&& other) noexcept
    : label_(std::move(other.label_)), active_(std::exchange(other.active_, false)) {}

DebugScope& DebugScope::operator=(DebugScope&& other) noexcept {
  if (this != &other) {
    debug_scope_exit(*this);
    label_ = std::move(other.label_);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

DebugScope::~DebugScope() { debug_scope_exit(*this); }

DebugScope debug_scope_enter(std::string_view scope, std::optional<std::string_view> detail) {
  DebugScope guard;
  if (!sync_debug_enabled()) return guard;
  std::string label = debug_thread_label();
  std::string text = detail ? fmt::format("{}({})", scope, *detail) : std::string(scope);
  std::int64_t start = debug_now_unix_ms();
  {
    ScopeTable& table = scope_table();
    std::lock_guard<std::mutex> hold(table.lock);
    table.open.insert_or_assign(label, std::make_pair(std::move(text), start));
  }
  guard.label_ = std::move(label);
  guard.active_ = true;
  return guard;
}

void debug_scope_exit(DebugScope& guard) {
  if (!guard.active_) return;
  guard.active_ = false;
  ScopeTable& table = scope_table();
  std::lock_guard<std::mutex> hold(table.lock);
  table.open.erase(guard.label_);
}

std::string debug_open_scopes() {
  if (!sync_debug_enabled()) return {};
  ScopeTable& table = scope_table();
  std::lock_guard<std::mutex> hold(table.lock);
  std::string out;
  for (const auto& [label, entry] : table.open) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} in {} since {}ms", label, entry.first, entry.second);
  }
  return out;
}

}  // namespace pellora::state
