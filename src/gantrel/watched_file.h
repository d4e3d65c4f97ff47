#pragma once
// A file that others rewrite (by a temporary file and a rename) and that the gate reads on demand.
//
// Each look costs one stat. The file is read again when its identity or times changed: size,
// modification time, device, inode or status-change time. A rename always brings a new inode or
// ctime, so a rewrite of the same size within one modification-time tick is still seen. A value
// loaded within 2 s of the file's modification time is read again at the next look too, in case the
// file was rewritten in place inside the same tick as the read.
//
// A file that cannot be read fails closed: once its identity or times changed, the old value is
// dropped and the file counts as empty until a read succeeds (a rewrite that removed a key must not
// leave that key valid while, say, the gate is out of descriptors). Only a look at a file that is
// still the one loaded keeps the value when the read fails.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace pellora::gantrel {

// Reads the whole file; false on any failure.
bool read_whole_file(const std::string& path, std::string& out);

template <class Value>
class WatchedFile {
 public:
  using Parse = std::function<Value(std::string_view)>;
  using NowMs = std::function<std::int64_t()>;

  WatchedFile(std::string path, Parse parse, NowMs now_ms)
      : path_(std::move(path)), parse_(std::move(parse)), now_ms_(std::move(now_ms)),
        value_(std::make_shared<const Value>()) {}

  // The parsed value under the reload rule; never null.
  std::shared_ptr<const Value> current() {
    std::lock_guard lock(mu_);
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) {
      value_ = std::make_shared<const Value>();
      seen_ = false;
      return value_;
    }
    const bool unchanged = seen_ && same(st);
    if (unchanged && !recheck_) return value_;
    std::string bytes;
    ++reads_;
    if (!read_whole_file(path_, bytes)) {
      if (!unchanged) {
        value_ = std::make_shared<const Value>();
        seen_ = false;
      }
      return value_;
    }
    value_ = std::make_shared<const Value>(parse_(bytes));
    seen_ = true;
    stamp_ = st;
    std::int64_t mod_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    recheck_ = now_ms_() - mod_ms < 2000;
    return value_;
  }

  // How many times the file was read (for tests of the cost of a quiet file).
  std::uint64_t reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  bool same(const struct stat& st) const {
    return st.st_size == stamp_.st_size && st.st_dev == stamp_.st_dev && st.st_ino == stamp_.st_ino &&
           st.st_mtim.tv_sec == stamp_.st_mtim.tv_sec && st.st_mtim.tv_nsec == stamp_.st_mtim.tv_nsec &&
           st.st_ctim.tv_sec == stamp_.st_ctim.tv_sec && st.st_ctim.tv_nsec == stamp_.st_ctim.tv_nsec;
  }

  const std::string path_;
  const Parse parse_;
  const NowMs now_ms_;
  mutable std::mutex mu_;
  std::shared_ptr<const Value> value_;
  bool seen_ = false;
  bool recheck_ = false;
  struct stat stamp_{};
  std::uint64_t reads_ = 0;
};

}  // namespace pellora::gantrel
