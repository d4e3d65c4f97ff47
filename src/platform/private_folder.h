#pragma once
// The program's own folders: the local link folder, the data, key, keeper-copy, hook and log
// folders. Each is this user's alone: a real folder (never a symbolic link), owned by this user,
// 0700. One that others could have written to is refused rather than used, since anything inside
// it may be planted; one that others can merely read or enter holds nothing foreign and is
// tightened to 0700.

#include <string>
#include <string_view>

#include "platform/expected.h"

namespace pellora::platform {

// Creates `path` 0700 when it is missing (its parent must exist) and checks that it is private as
// above, tightening it to 0700 when others can only read or enter it. The last component is never
// followed. `what` names the folder in the errors: "could not create the {what} {path}: {error}"
// and "the {what} {path} is not private ({reason})". Returns the path.
Expected<std::string> private_folder_ensure(const std::string& path, std::string_view what = "folder");

// Checks that no other user can swap `path` or its contents from above: every folder above it
// (symbolic links resolved) must belong to root or to this user and must not be writable by its
// group or by others unless it is sticky (as /tmp is). A parent that does not exist yet is an error
// "could not create the {what} {path}: {error}"; a refused one gives
// "the {what} {path} is not private (its parent {parent} ...)".
Status<> parent_folders_check(const std::string& path, std::string_view what = "folder");

}  // namespace pellora::platform
