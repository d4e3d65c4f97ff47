#pragma once
// A dbus-daemon of the test's own in a fresh folder, with python3-dbusmock fakes started on it and
// reached through their Mock interface; everything it started ends with it.

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace pellora::test_support {

// Whether the fakes can run here: a dbus-daemon and Debian's python3 with dbusmock.
bool bus_fakes_available();

// Runs a shell command with its output dropped; whether it exited 0.
bool shell_ok(const std::string& command);

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // A connection of the test's own; null when the daemon did not start.
  GDBusConnection* bus() const { return bus_; }

  // Starts `python3 -m dbusmock` with the arguments and waits until it owns `name`.
  bool start_mock(const std::vector<std::string>& args, const std::string& name);
  // Calls a method of the fake's Mock interface at `path`.
  bool mock_call(const char* path, const char* method, GVariant* args);
  // The printed arguments of every call of `method` the fake received, in order.
  std::vector<std::string> calls(const char* path, const char* method);

 private:
  void connect();
  bool wait_owner(const std::string& name);

  std::string dir_;
  std::string address_;
  std::string owned_;
  pid_t daemon_ = -1;
  std::vector<pid_t> fakes_;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace pellora::test_support
