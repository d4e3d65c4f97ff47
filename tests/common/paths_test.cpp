/*
 * Checks the functions that turn paths into comparable keys, decide whether one path lies in a
 * folder, and choose the name shown for a folder. Each test is a table, and a trace names the row
 * that fails. Letter case counts throughout, and names are matched as whole components.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

namespace pellora::state {
namespace {

// The root loses its only slash and gets the same key as the empty path. A byte that is not valid
// UTF-8 becomes the three bytes of U+FFFD, unlike in folder_key, which keeps it.
TEST(Paths, KeysKeepCaseAndDropTrailingSlashes) {
  struct Row {
    const char* path;
    const char* key;
  };
  const Row rows[] = {
      {"/home/u/Work", "/home/u/Work"},
      {"/home/u/Work///", "/home/u/Work"},
      {"/", ""},
      {"", ""},
      {"rel/dir/", "rel/dir"},
      {"/home/u/bad\xff", "/home/u/bad\xef\xbf\xbd"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(path_key(r.path), r.key);
  }
}

// Project folders are keyed with the root kept as "/" (the root and an empty path are two
// folders); folder prefixes with the root as "" so that "/" + rest matches every absolute path.
TEST(Paths, FolderKeyTable) {
  // The two keys differ only for paths made of slashes alone. The empty path stays empty in both
  // forms.
  struct Row {
    const char* path;
    const char* slash_key;
    const char* empty_key;
  };
  const Row rows[] = {
      {"/home/a", "/home/a", "/home/a"},
      {"/home/a/", "/home/a", "/home/a"},
      {"/home/a//", "/home/a", "/home/a"},
      {"/Home/A", "/Home/A", "/Home/A"},
      {"/", "/", ""},
      {"//", "/", ""},
      {"", "", ""},
      {"a/", "a", "a"},
      {"a//", "a", "a"},
      {"a\\b\\", "a\\b\\", "a\\b\\"},          // a backslash is no separator
      {"/x/bad\xff/", "/x/bad\xff", "/x/bad\xff"},  // bytes are kept as they are
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(folder_key(r.path, RootKey::slash), r.slash_key);
    EXPECT_EQ(folder_key(r.path, RootKey::empty), r.empty_key);
  }
}

// Without subfolders only the folder itself matches, with or without trailing slashes. With them,
// the match has to end at a slash, so `/home/u/Workshop` is not under `/home/u/Work`.
TEST(Paths, UnderKey) {
  struct Row {
    const char* folder;
    const char* path;
    bool subfolders;
    bool under;
  };
  const Row rows[] = {
      {"/home/u/Work", "/home/u/Work", false, true},
      {"/home/u/Work", "/home/u/Work/", false, true},
      {"/home/u/Work/", "/home/u/Work", true, true},
      {"/home/u/Work", "/home/u/Work/src", false, false},
      {"/home/u/Work", "/home/u/Work/src/a.c", true, true},
      {"/home/u/Work", "/home/u/Workshop", true, false},
      {"/home/u/Work", "/home/u/Workshop/a", true, false},
      {"/home/u/Work", "/home/u/work", false, false},
      {"/home/u/Work", "/home/u/work/src", true, false},
      {"/home/u/work", "/home/u/Work/src", true, false},
      {"/home/u/Work", "/home/u", true, false},
      {"/", "/home", true, true},
      {"/", "/home", false, false},
  };
  for (const Row& r : rows) {
    // The flag is part of the trace because the two `/` rows differ in nothing else.
    SCOPED_TRACE(std::string(r.folder) + " | " + r.path + (r.subfolders ? " (subfolders)" : ""));
    EXPECT_EQ(path_is_under_key(r.folder, r.path, r.subfolders), r.under);
  }
}

// The folder itself does not count as inside, in contrast to path_is_under_key. Trailing slashes
// are ignored on the folder but not on the path, so `/d/pellora/host/` is inside
// `/d/pellora/host`.
TEST(Paths, InsideFolder) {
  struct Row {
    const char* path;
    const char* folder;
    bool inside;
  };
  const Row rows[] = {
      {"/d/pellora/host/0123456789ab/pellora", "/d/pellora/host", true},
      {"/d/pellora/host/0123456789ab/pellora", "/d/pellora/host//", true},
      {"/d/PELLORA/host/0123456789ab/pellora", "/d/pellora/host", false},
      {"/d/pellora/host/0123456789ab/pellora", "/d/pellora/Host", false},
      {"/d/pellora/host/0123456789ab/pellora", "/d/pellora/hos", false},
      {"/d/pellora/hostile/pellora", "/d/pellora/host", false},
      {"/d/pellora/host", "/d/pellora/host", false},
      {"/d/pellora/host/", "/d/pellora/host", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " in " + r.folder);
    EXPECT_EQ(path_is_inside_folder(r.path, r.folder), r.inside);
  }
}

// The name is the last component, after a trailing slash or `/.` is passed over. `Home` stands in
// when there is no usable one: the root, an empty path, `..`, or a name that is not valid UTF-8.
TEST(Paths, FolderDisplayName) {
  struct Row {
    const char* path;
    const char* name;
  };
  const Row rows[] = {
      {"/home/u/Projects/pellora", "pellora"},
      {"/home/u/Projects/pellora/", "pellora"},
      {"/home/u/Projects/pellora/.", "pellora"},
      {"relative/dir", "dir"},
      {"/", "Home"},
      {"", "Home"},
      {"/home/u/..", "Home"},
      {"/home/u/bad\xff", "Home"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(folder_display_name(r.path), r.name);
  }
}

}  // namespace
}  // namespace pellora::state
