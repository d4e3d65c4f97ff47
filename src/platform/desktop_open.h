#pragma once
// The desktop's own handlers, reached without a window toolkit: the user's default handler for a
// location (a folder opens in the file manager, a web link in the browser), and the file manager's
// "show this file selected in its folder" over the session bus.

#include <string>

#include "platform/expected.h"

namespace pellora::platform {

// "file://" followed by the absolute path, percent-encoded where a URI needs it.
std::string file_uri_of(const std::string& absolute_path);

// Opens the URI with the handler the user chose for its kind (GIO's default handler lookup). The
// error text of GIO when there is none or it cannot start.
Status<> open_with_default_handler(const std::string& uri);

// Asks org.freedesktop.FileManager1 on the session bus to show the file selected (ShowItems). The
// bus error when no file manager answers.
Status<> file_manager_show_item(const std::string& absolute_path);

}  // namespace pellora::platform
