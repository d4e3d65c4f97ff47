/*
 * Turns paths into comparable text and answers containment questions by matching prefixes of that
 * text. path_text makes the text valid UTF-8, and folder_key then strips trailing slashes.
 */
#include "common/paths.h"

#include "wire/utf8.h"

namespace pellora::state {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) {
  const std::string& raw = path.native();
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  std::string out;
  out.reserve(raw.size());
  std::size_t at = 0;
  while (at < raw.size()) {
    std::size_t len = wire::utf8_sequence_length(p + at, raw.size() - at);
    // A length of 0 marks an invalid byte; stepping over just that one lets decoding resume at the
    // next.
    if (len == 0) {
      out += "\uFFFD";
      ++at;
    } else {
      out.append(raw, at, len);
      at += len;
    }
  }
  return out;
}

std::string folder_key(std::string_view path, RootKey root) {
  const std::size_t keep = root == RootKey::slash ? 1 : 0;
  while (path.size() > keep && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string path_key(const fs::path& path) { return folder_key(path_text(path), RootKey::empty); }

bool path_is_under_key(const fs::path& folder, const fs::path& path, bool include_subfolders) {
  std::string folder_k = path_key(folder);
  std::string path_k = path_key(path);
  if (path_k == folder_k) return true;
  if (!include_subfolders) return false;
  // The slash test keeps "/a/workshop" out of "/a/work". The root's empty key passes it through
  // the path's own leading slash.
  return path_k.size() > folder_k.size() && path_k.compare(0, folder_k.size(), folder_k) == 0 &&
         path_k[folder_k.size()] == '/';
}

bool path_is_inside_folder(const fs::path& path, const fs::path& folder) {
  // The root's key is empty, so its prefix is "/" rather than "//".
  std::string prefix = path_key(folder) + "/";
  std::string text = path_text(path);
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string folder_display_name(const fs::path& path) {
  std::string last;
  for (const fs::path& part : path.relative_path()) {
    const std::string& s = part.native();
    // A trailing slash yields an empty last component, which must not replace the real name.
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (last.empty() || last == ".." || !wire::utf8_valid(last)) return "Home";
  return last;
}

}  // namespace pellora::state
