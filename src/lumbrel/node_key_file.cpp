/*
 * Keeps the node's identity on disk and prepares the folder it lives in. load_or_create_key reads
 * node.key and turns to create_key only when the file does not exist. create_key finishes a
 * temporary file before renaming it, so a reader sees either no key or a complete one.
 * create_state_folder has to succeed first, since neither key function makes the folder.
 */
#include "lumbrel/node_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace pellora::lumbrel {

namespace {

std::string system_error(const char* what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

// Checks lead and continuation bit patterns. For C3 A9, C3 >> 5 is 6, so the length is 2, and A9
// >> 6 is 2, a valid continuation. A stray continuation byte gets length 0 and fails.
bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += len;
  }
  return true;
}

Expected<overlay::NodeKey> create_key(const std::filesystem::path& folder) {
  auto key = overlay::NodeKey::generate();
  auto text = overlay::endpoint_id_text(key.seed);  // the same hex form, here of the seed
  auto tmp = folder / "node.key.tmp";
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so the key is not
  // written through it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unexpected(system_error("node key file", errno));
  // A leftover temporary file keeps its old rights; the key is never readable by others.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return unexpected(system_error("node key file", e));
  }
  std::size_t at = 0;
  while (at < text.size()) {
    auto n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno; it counts as an I/O error so that the loop cannot
      // spin.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      sodium_memzero(text.data(), text.size());
      return unexpected(system_error("node key file", e));
    }
    at += static_cast<std::size_t>(n);
  }
  sodium_memzero(text.data(), text.size());
  // The data must reach the disk before the rename does, or a crash could leave node.key empty.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return unexpected(system_error("node key file", e));
  }
  if (::close(fd) != 0) return unexpected(system_error("node key file", errno));
  // Replaces the name in one step. After a crash before this point only the temporary file
  // remains, and the next run truncates it.
  if (std::rename(tmp.c_str(), (folder / "node.key").c_str()) != 0) {
    return unexpected(system_error("node key file", errno));
  }
  return key;
}

}  // namespace

Expected<overlay::NodeKey> load_or_create_key(const std::filesystem::path& folder) {
  auto path = folder / "node.key";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file leads to a new key. Other errors, such as a refused permission, are
    // returned, so an existing identity is not replaced.
    if (errno == ENOENT || errno == ENOTDIR) return create_key(folder);
    return unexpected(system_error("node key file", errno));
  }
  std::string text;
  char buf[512];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return unexpected(system_error("node key file", e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 64 * 1024) break;  // far beyond any key: damaged
  }
  ::close(fd);
  sodium_memzero(buf, sizeof buf);
  if (!valid_utf8(text)) {
    sodium_memzero(text.data(), text.size());
    return unexpected("node key file: the content is not UTF-8 text");
  }
  // Space and the range from tab to carriage return, so a newline added by an editor does no harm.
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  auto seed = overlay::parse_hex32(std::string_view(text).substr(b, e - b));
  sodium_memzero(text.data(), text.size());
  if (!seed) return unexpected("the node key file is damaged");
  auto key = overlay::NodeKey::from_seed(*seed);
  sodium_memzero(seed->data(), seed->size());
  return key;
}

Status<> create_state_folder(const std::filesystem::path& folder) {
  std::filesystem::path so_far;
  // Works from the top down: "/a/b" yields "/", "a" and "b"; the root is skipped, then /a and /a/b
  // are made. A trailing slash yields an empty part, also skipped.
  for (const auto& part : folder) {
    so_far /= part;
    if (so_far.empty() || part == so_far.root_path() || part.empty()) continue;
    if (::mkdir(so_far.c_str(), 0700) == 0) {
      // umask may have taken bits; a new folder is the owner's alone.
      ::chmod(so_far.c_str(), 0700);
      continue;
    }
    if (errno == EEXIST) {
      struct stat st;
      // stat() follows links, so a link to a directory is accepted as one.
      if (::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return unexpected(std::string(std::strerror(ENOTDIR)));
    }
    return unexpected(std::string(std::strerror(errno)));
  }
  return Ok{};
}

}  // namespace pellora::lumbrel
