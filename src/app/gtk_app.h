#pragma once
// The desktop app on a display: one GtkApplication ("com.pellora.desktop") for the single instance,
// the GTK window shell, the connection loop on its own runtime thread, and the window events and
// quitting rules of the app's lifecycle.

#include <string>
#include <vector>

namespace pellora::app {

// Runs the app until it quits; its exit code. A later start of the app hands its arguments to this
// one (`handle_second_start`) and exits with 0.
int gtk_app_run(const std::vector<std::string>& args);

}  // namespace pellora::app
