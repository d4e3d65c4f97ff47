#include "keeper/host_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/atomic_file.h"
#include "common/debug_log.h"
#include "common/folders.h"
#include "platform/detached_start.h"

namespace pellora::keeper {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCopyName = "pellora";

void log_files(const std::string& line) { state::debug_log_echo("host-files", line); }

std::string errno_text(int err) { return std::strerror(err); }

Expected<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(fmt::format("read {}: {}", path.string(), errno_text(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return unexpected(fmt::format("read {}: {}", path.string(), errno_text(errno)));
  return ss.str();
}

// Makes `folder` private, and with it every folder between the local data folder and `folder`:
// they are this program's own.
Status<> ensure_own_folder(const fs::path& folder) {
  auto local = local_data_dir();
  return state::ensure_private_folder(folder, local ? *local : fs::path());
}

// The full SHA-256 of the regular file at `path`; none when it is missing, a symbolic link or
// anything but a regular file, or cannot be read.
std::optional<std::string> regular_file_digest(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat opened{};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return std::nullopt;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string digest_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

struct CopyOnce {
  std::once_flag once;
  std::optional<fs::path> path;  // none when no copy could be made
};
CopyOnce& copy_once() {
  static CopyOnce c;
  return c;
}

const std::optional<fs::path>& installed_copy_path() {
  auto& c = copy_once();
  std::call_once(c.once, [&c] {
    auto copy = host_copy_install();
    if (copy) c.path = copy->path;
  });
  return c.path;
}

}  // namespace

Expected<fs::path> local_data_dir() {
  if (auto dir = state::profile_local_data_dir()) return *dir;
  return unexpected("XDG_DATA_HOME and HOME are not set");
}

Expected<fs::path> host_copy_dir() {
  auto dir = local_data_dir();
  if (!dir) return unexpected(dir.error());
  return *dir / "host";
}

namespace {

// The copy's folder name: the first 6 bytes of its SHA-256, in hex.
std::string hash12_of_digest(std::string_view digest) {
  std::string out;
  for (std::size_t i = 0; i < 6 && i < digest.size(); ++i) {
    out += fmt::format("{:02x}", static_cast<unsigned char>(digest[i]));
  }
  return out;
}

}  // namespace

std::string content_hash12(std::string_view bytes) { return hash12_of_digest(digest_of(bytes)); }

Expected<HostCopy> host_copy_install(const fs::path& source) {
  std::error_code ec;
  fs::path exe = source == kKeeperSourceDefault ? fs::read_symlink(source, ec) : source;
  if (ec) return unexpected(fmt::format("current exe: {}", ec.message()));
  auto contents = read_file(source);
  if (!contents) return unexpected(fmt::format("read {}: {}", exe.string(), contents.error()));
  auto dir = host_copy_dir();
  if (!dir) return unexpected(dir.error());
  std::string digest = digest_of(*contents);
  fs::path path = *dir / hash12_of_digest(digest) / kCopyName;
  return HostCopy{std::move(path), std::move(*contents), std::move(digest)};
}

bool host_copy_is_current(const fs::path& path) {
  const auto& copy = installed_copy_path();
  if (!copy) return true;
  return path_normalize_for_compare(*copy) == path_normalize_for_compare(path);
}

Expected<pid_t> keeper_start(bool crash_reports, const fs::path& source) {
  auto copy = host_copy_install(source);
  if (!copy) return unexpected(copy.error());
  const fs::path folder = copy->path.parent_path();

  // The folder is this program's own; a copy is used only when it is a regular file holding exactly
  // this build's bytes. Anything else is rewritten through a temporary file of this start alone
  // and a rename, so starts at the same time never write into one another's file.
  if (auto made = ensure_own_folder(folder); !made) {
    return unexpected(fmt::format("create {}: {}", folder.string(), made.error()));
  }
  if (regular_file_digest(copy->path) != copy->digest) {
    if (auto written = state::durable_write(copy->path, copy->contents, 0755); !written) {
      return unexpected(std::move(written).error());
    }
  }

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "PELLORA_CRASH_REPORTS=", 22) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string("PELLORA_CRASH_REPORTS=") + (crash_reports ? "1" : "0"));

  auto pid = platform::spawn_detached({copy->path.string(), "--terminal-keeper"}, env, folder.string());
  if (!pid) return unexpected(fmt::format("start {}: {}", copy->path.string(), pid.error()));
  log_files(fmt::format("started terminal keeper pid={} from {}", *pid, copy->path.string()));
  return *pid;
}

Status<> host_files_write_if_changed(const fs::path& path, std::string_view bytes) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return unexpected("no parent directory");
  // The folder is checked first: a file in a folder that others can write to is never trusted,
  // even when it holds the wanted bytes.
  if (auto made = ensure_own_folder(parent); !made) {
    return unexpected(fmt::format("create {}: {}", parent.string(), made.error()));
  }
  if (auto current = read_file(path); current && *current == bytes) return Ok{};
  // A private file through a temporary file of its own and a rename; a failed write leaves no
  // temporary file behind.
  if (auto written = state::durable_write(path, bytes, 0600); !written) {
    if (auto again = read_file(path); again && *again == bytes) return Ok{};
    return unexpected(std::move(written).error());
  }
  return Ok{};
}

void host_files_prune_stale(const std::optional<fs::path>& keeper_exe) {
  if (auto dir = host_copy_dir()) {
    std::optional<std::string> keep;
    if (keeper_exe) keep = path_normalize_for_compare(keeper_exe->parent_path());
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      if (keep && path_normalize_for_compare(entry) == *keep) continue;
      // A keeper holds a shared lock on its copy; only a copy nobody holds may go.
      platform::UniqueFd lock;
      if (it->is_directory()) {
        fs::path exe = entry / kCopyName;
        int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
          lock = platform::UniqueFd(fd);
          if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            log_files(fmt::format("kept {} for now: in use", entry.string()));
            continue;
          }
        }
      }
      std::error_code rm;
      fs::remove_all(entry, rm);
      if (rm) {
        log_files(fmt::format("kept {} for now: {}", entry.string(), rm.message()));
      } else {
        log_files(fmt::format("removed {}", entry.string()));
      }
    }
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path old = exe.string() + ".old";
    if (fs::exists(fs::symlink_status(old))) {
      std::error_code rm;
      fs::remove(old, rm);
      log_files(rm ? fmt::format("kept {} for now: {}", old.string(), rm.message())
                   : fmt::format("removed {}", old.string()));
    }
  }
}

platform::UniqueFd keeper_copy_hold() {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::UniqueFd();
  platform::UniqueFd held(fd);
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return platform::UniqueFd();
  return held;
}

std::optional<std::string> conpty_load_error() { return std::nullopt; }

std::string path_normalize_for_compare(const fs::path& path) { return path.string(); }

std::string path_expand_home(std::string_view text) {
  if (!(text == "~" || text.starts_with("~/"))) return std::string(text);
  const char* home = std::getenv("HOME");
  if (!home || home[0] == '\0') return std::string(text);
  std::string base(home);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + std::string(text.substr(1));
}

std::string path_strip_verbatim_prefix(std::string_view text) { return std::string(text); }

void exe_names_add_unique(std::vector<std::string>& names, std::string name) {
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  if (name.empty()) return;
  for (const auto& n : names) {
    if (n == name) return;
  }
  names.push_back(std::move(name));
}

}  // namespace pellora::keeper
