#pragma once
// The desktop app on a display: one GtkApplication ("com.pellora.desktop") for the single instance
// and the GTK window shell, with the app's core (link, connection loop, life cycle, commands) on it.
// The shell's window events go to the life cycle; a relaunched app first waits for the one it
// replaces.

#include <string>
#include <vector>

namespace pellora::app {

// Runs the app until it quits; its exit code. A later start of the app hands its arguments to this
// one (`handle_second_start`) and exits with 0.
int gtk_app_run(const std::vector<std::string>& args);

}  // namespace pellora::app
