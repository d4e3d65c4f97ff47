/*
 * Fills a temporary sibling with a file's whole new content and renames it over the target, and
 * reads files back with a missing file told apart from an unreadable one. Both public writers and
 * keep_corrupt_copy go through write_durably, which prepares the folder by the chosen rule before
 * it creates the sibling. The flush of the sibling must stay ahead of the rename, and the flush of
 * the folder behind it. Errors travel inside as a Failure and leave as plain text. The hook
 * pointer is the one piece of shared state.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/private_folder.h"
#include "platform/unique_fd.h"

namespace pellora::state {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

std::atomic<WriteStepHook> g_hook{nullptr};

void step(WriteStep s) {
  // One load serves both the test and the call, so a concurrent reset to null cannot slip between
  // them.
  if (auto hook = g_hook.load(std::memory_order_acquire)) hook(s);
}

std::string sys_error(int err) { return std::strerror(err); }

// A failed step: the sentence for the caller and the bare system error for texts that wrap it.
struct Failure {
  std::string sentence;
  std::string system;
};

Failure fail(std::string sentence, int err) {
  std::string system = sys_error(err);
  return {fmt::format("{}: {}", sentence, system), system};
}

// 16 lower-case hex digits from the kernel's random source.
std::string random_suffix() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Never reached on a kernel with getrandom; the pid and the time still keep names apart.
      v ^= static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(::time(nullptr));
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return fmt::format("{:016x}", v);
}

bool write_all(int fd, const char* data, std::size_t size, int& err) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int sync_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

// A bare name such as "state.json" has an empty parent, which neither open nor stat accepts, so it
// becomes ".".
fs::path folder_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Whose folder a file is written in: the program's own, made private, or the user's, used as it is.
enum class FolderRule { program_private, users_own };

Status<> ensure_users_folder(const fs::path& dir) {
  auto not_made = [&](const fs::path& level, int err) {
    return unexpected(fmt::format("could not create the folder {}: {}", level.string(), sys_error(err)));
  };
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    fs::path built;
    for (const auto& part : dir) {
      built /= part;
      // For /home/u/.config this tries /, /home, /home/u and then /home/u/.config. EEXIST is
      // passed over even when a plain file holds the name; the next mkdir or the S_ISDIR check
      // below fails then.
      if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return not_made(built, errno);
    }
    if (::stat(dir.c_str(), &st) != 0) return not_made(dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return not_made(dir, ENOTDIR);
  return Ok{};
}

Expected<Ok, Failure> write_durably(const fs::path& path, std::string_view bytes, mode_t mode,
                                    FolderRule rule = FolderRule::program_private) {
  const fs::path dir = folder_of(path);
  if (auto made = rule == FolderRule::users_own ? ensure_users_folder(dir) : ensure_private_folder(dir);
      !made) {
    return unexpected(Failure{made.error(), made.error()});
  }
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return unexpected(fail(fmt::format("could not write {}", path.string()), EISDIR));
  }

  fs::path temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = dir / fmt::format("{}.{}.{}.tmp", name, ::getpid(), random_suffix());
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Only a name already taken is worth another random suffix; any other error ends the loop, and
    // its errno goes into the message below.
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    return unexpected(
        fail(fmt::format("could not create a temporary file beside {}", path.string()), errno));
  }
  // From here on every failure removes the temporary file.
  auto abandon = [&](const std::string& what, int err) {
    fd.reset();
    ::unlink(temp.c_str());
    return unexpected(fail(what, err));
  };
  step(WriteStep::temp_created);

  // The file was opened 0600 and open applies the umask, whereas fchmod sets exactly the requested
  // bits. It does so before any content is in the file.
  if (::fchmod(fd.get(), mode) != 0) {
    return abandon(fmt::format("could not set the mode of a temporary file beside {}", path.string()), errno);
  }
  // The split lets the hook fire between two writes: 5 bytes go as 2 and then 3. Empty input makes
  // both calls return at once and leaves an empty file.
  const std::size_t half = bytes.size() / 2;
  int err = 0;
  if (!write_all(fd.get(), bytes.data(), half, err)) {
    return abandon(fmt::format("could not write {}", path.string()), err);
  }
  step(WriteStep::half_written);
  if (!write_all(fd.get(), bytes.data() + half, bytes.size() - half, err)) {
    return abandon(fmt::format("could not write {}", path.string()), err);
  }
  step(WriteStep::written);
  if (::fsync(fd.get()) != 0) {
    return abandon(fmt::format("could not flush {} to the disk", path.string()), errno);
  }
  step(WriteStep::synced);
  // release gives up ownership first, so UniqueFd does not close the descriptor a second time.
  // errno is saved before unlink can overwrite it.
  if (::close(fd.release()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return unexpected(fail(fmt::format("could not write {}", path.string()), e));
  }
  // Both names lie in the same folder and so on the same file system, which rename needs to swap
  // the target in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return unexpected(fail(fmt::format("could not replace {}", path.string()), e));
  }
  step(WriteStep::renamed);
  // The new content already stands under the target's name here and no temporary file is left to
  // remove, so this error reports only that the rename may not outlast a power loss.
  if (int e = sync_folder(dir); e != 0) {
    return unexpected(
        fail(fmt::format("{} was replaced but its folder could not be flushed to the disk", path.string()), e));
  }
  return Ok{};
}

}  // namespace

void set_write_step_hook(WriteStepHook hook) noexcept { g_hook.store(hook, std::memory_order_release); }

Status<> ensure_private_folder(const fs::path& dir, const fs::path& own_root) {
  // The folders to check: `dir`, and those between it and `own_root` when that lies above it.
  std::vector<fs::path> own{dir};
  if (!own_root.empty()) {
    // The comparison goes by path component, so /a/bc does not count as lying under /a/b. With
    // root /a/b and dir /a/b/c/d the list becomes /a/b, /a/b/c, /a/b/c/d; when the root is not
    // above, it stays just dir.
    const auto [root_end, dir_at] = std::mismatch(own_root.begin(), own_root.end(), dir.begin(), dir.end());
    if (root_end == own_root.end()) {
      fs::path level = own_root;
      own = {level};
      for (auto part = dir_at; part != dir.end(); ++part) {
        // A trailing slash yields an empty last component, which would list the same folder twice.
        if (part->empty()) continue;
        level /= *part;
        own.push_back(level);
      }
    }
  }
  // Create what is missing above the first of them from the outermost folder inwards.
  fs::path built;
  const fs::path above = own.front().parent_path();
  for (const auto& part : above) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return unexpected(fmt::format("could not create the folder {}: {}", built.string(), sys_error(errno)));
    }
  }
  for (const auto& level : own) {
    // A file in a folder's place cannot become one.
    struct stat st {};
    if (::lstat(level.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return unexpected(fmt::format("could not create the folder {}: {}", level.string(), sys_error(ENOTDIR)));
    }
    if (auto made = platform::private_folder_ensure(level.string()); !made) {
      return unexpected(std::move(made).error());
    }
  }
  return Ok{};
}

Status<> durable_write(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto done = write_durably(path, bytes, mode);
  if (!done) return unexpected(std::move(done.error().sentence));
  return Ok{};
}

Status<> durable_write_in_users_folder(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto done = write_durably(path, bytes, mode, FolderRule::users_own);
  if (!done) return unexpected(std::move(done.error().sentence));
  return Ok{};
}

Expected<std::optional<std::string>> read_whole_file(const fs::path& path) {
  auto failed = [&](int err) {
    return unexpected(fmt::format("could not read {}: {}; it is left as it is", path.string(), sys_error(err)));
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return failed(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  // open with O_RDONLY succeeds on a folder, so a folder is caught here, before the first read.
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  std::string out;
  // The size is only a hint for the allocation: the loop reads until end of file, so a file that
  // grows meanwhile or reports size 0 still comes back in full.
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

fs::path corrupt_copy_path(const fs::path& path, std::int64_t now_ms) {
  return fs::path(fmt::format("{}.corrupt-{}", path.string(), now_ms));
}

Expected<fs::path> keep_corrupt_copy(const fs::path& path, std::string_view bytes, std::string_view reader_error,
                                     std::int64_t now_ms) {
  fs::path copy = corrupt_copy_path(path, now_ms);
  auto done = write_durably(copy, bytes, 0600);
  if (!done) {
    // Takes the bare system error, because the full sentence would name the copy a second time.
    return unexpected(fmt::format("{} does not read ({}) and could not be kept as {}: {}; it is left as it is",
                                  path.string(), reader_error, copy.string(), done.error().system));
  }
  return copy;
}

bool is_durable_temp_name(std::string_view name, std::string_view target_name) {
  if (name.size() <= target_name.size() + 1 || name.substr(0, target_name.size()) != target_name) return false;
  std::string_view rest = name.substr(target_name.size());
  // With fewer than 5 characters the leading dot and the one of ".tmp" would be the same, and
  // size() - 5 below would wrap around.
  if (rest.front() != '.' || rest.size() < 5 || rest.substr(rest.size() - 4) != ".tmp") return false;
  rest = rest.substr(1, rest.size() - 5);  // "<pid>.<random>"
  auto dot = rest.find('.');
  // For target "a.json", the name "a.json.412.00ff.tmp" leaves "412.00ff", with the dot at 3. Both
  // sides of it must be non-empty, and a second dot fails the hex test in the loop. The number of
  // hex digits is not checked.
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (i == dot) continue;
    bool ok = i < dot ? (c >= '0' && c <= '9') : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace pellora::state
