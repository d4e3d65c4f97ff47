#pragma once
// Where the local links live: a private per-user folder of Unix stream sockets, and their names.
//
// The folder is $XDG_RUNTIME_DIR/pellora when XDG_RUNTIME_DIR is an absolute path, else
// /tmp/pellora-<uid>. It is created 0700 and must be a real folder owned by this user; a symbolic
// link or a folder of another user is refused, and nothing inside a refused folder is touched. So is
// a folder whose parent others can write to without the sticky bit (/tmp itself is sticky).

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace pellora::platform {

// The longest socket path a Unix socket address holds (its 108 bytes less the terminating NUL).
inline constexpr std::size_t kMaxSocketPathBytes = 107;

// The folder's path, computed from the environment and the effective uid; touches nothing.
std::string link_folder_path();

// Creates the folder when missing and checks that it is private: a folder (not a symbolic link),
// owned by this user, writable by nobody else, below parents that no other user can change
// (private_folder_ensure and parent_folders_check). A folder that is only readable or searchable by
// others is tightened to 0700; one that others may write to is refused. Returns the folder's path.
Expected<std::string> link_folder_ensure();

// The link names: a fixed prefix followed by the effective uid.
std::string keeper_pipe_name();   // "pellora-pty-<uid>"
std::string desktop_pipe_name();  // "pellora-ui-<uid>"
std::string control_pipe_name();  // "pellora-ctl-<uid>"
std::string handoff_pipe_name();  // "pellora-handoff-<uid>"

// The socket path of a link: the checked folder followed by the name. Fails when the folder is
// refused, when the name is not a plain file name, or when the path does not fit a Unix socket
// address (it is never truncated).
Expected<std::string> link_socket_path(std::string_view name);

}  // namespace pellora::platform
