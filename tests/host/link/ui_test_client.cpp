// A stand-in for the desktop app on the UI socket: `ui_test_client <socket path>`.
//
// Each line of standard input is sent: a JSON ClientMsg (checked and written by the shared codec), or
// "raw <hex>" for bytes as they stand; "close" ends the connection. Each frame received is printed
// as one line (frame_line), then "EOF" when the host closes, or "ERROR <text>" when reading fails.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "ui_client.h"

using namespace pellora;

namespace {

std::mutex print_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(print_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_test_client <socket path>\n");
    return 2;
  }
  ui_test::UiClient client(argv[1]);
  if (!client.connected()) {
    print_line("ERROR could not connect");
    return 1;
  }
  const int fd = client.fd();
  std::thread input([fd, &client] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "close") break;
      if (line.rfind("raw ", 0) == 0) {
        client.send_raw(from_hex(line.substr(4)));
        continue;
      }
      auto msg = wire::client_msg_from_json(line);
      if (!msg) {
        print_line("ERROR unreadable input: " + msg.error());
        continue;
      }
      client.send(*msg);
    }
    ::shutdown(fd, SHUT_RDWR);
  });
  input.detach();
  for (;;) {
    auto got = client.read(std::chrono::hours(24));
    if (auto* frame = std::get_if<wire::UiFrame>(&got)) {
      print_line(ui_test::frame_line(*frame));
      continue;
    }
    if (std::holds_alternative<ui_test::ReadEnd>(got)) {
      print_line("EOF");
      return 0;
    }
    if (auto* failure = std::get_if<ui_test::ReadFailure>(&got)) {
      print_line("ERROR " + failure->text);
      return 1;
    }
  }
}
