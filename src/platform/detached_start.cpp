#include "platform/detached_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace pellora::platform {
namespace {

// What the C library searches when an environment has no PATH.
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// The first executable regular file named `name` in the folders of `path_value`.
std::optional<std::string> search_path(std::string_view name, std::string_view path_value) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = path_value.find(':', pos);
    std::string_view dir =
        path_value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string_view::npos) return std::nullopt;
    pos = end + 1;
  }
}

struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t value;
  SpawnAttr() { posix_spawnattr_init(&value); }
  ~SpawnAttr() { posix_spawnattr_destroy(&value); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Reaps the child when it ends. The thread holds nothing but the pid.
void start_reaper(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until this process ends; it runs all the same.
  }
}

}  // namespace

Expected<pid_t> spawn_detached(const std::vector<std::string>& argv,
                               const std::optional<std::vector<std::string>>& env,
                               const std::optional<std::string>& cwd) {
  if (argv.empty() || argv[0].empty()) return unexpected("no program was given to start");
  const std::string& program = argv[0];

  FileActions actions;
  int rc = posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.value, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.value, 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
  if (rc == 0 && cwd) rc = posix_spawn_file_actions_addchdir_np(&actions.value, cwd->c_str());
  if (rc != 0) {
    return unexpected(fmt::format("could not prepare the start of {}: {}", program,
                                  std::strerror(rc)));
  }

  SpawnAttr attr;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  rc = posix_spawnattr_setflags(
      &attr.value, static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF));
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.value, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.value, &all);
  if (rc != 0) {
    return unexpected(fmt::format("could not prepare the start of {}: {}", program,
                                  std::strerror(rc)));
  }

  std::vector<char*> args = c_strings(argv);
  std::vector<char*> env_strings;
  char** envp = environ;
  if (env) {
    env_strings = c_strings(*env);
    envp = env_strings.data();
  }

  std::string resolved_program = program;
  const bool search_own_path = program.find('/') == std::string::npos && !env;
  if (program.find('/') == std::string::npos && env) {
    std::string_view path_value = kDefaultPath;
    for (const auto& entry : *env) {
      if (entry.rfind("PATH=", 0) == 0) {
        path_value = std::string_view(entry).substr(5);
        break;
      }
    }
    auto resolved = search_path(program, path_value);
    if (!resolved) {
      return unexpected(
          fmt::format("could not start {}: it was not found on PATH ({})", program, path_value));
    }
    resolved_program = *resolved;
  }

  // A program file this process has just written (the keeper's copy) can still be open for
  // writing in a child that another thread forked meanwhile, until that child's exec closes it;
  // the kernel refuses to run the file then (ETXTBSY). That lasts a moment: try again briefly.
  pid_t pid = -1;
  for (int attempt = 0;; ++attempt) {
    // Our own environment: the C library's search reads the same PATH the child gets.
    rc = search_own_path ? posix_spawnp(&pid, program.c_str(), &actions.value, &attr.value,
                                        args.data(), envp)
                         : posix_spawn(&pid, resolved_program.c_str(), &actions.value, &attr.value,
                                       args.data(), envp);
    if (rc != ETXTBSY || attempt >= 100) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (rc != 0) return unexpected(fmt::format("could not start {}: {}", program, std::strerror(rc)));

  start_reaper(pid);
  return pid;
}

}  // namespace pellora::platform
