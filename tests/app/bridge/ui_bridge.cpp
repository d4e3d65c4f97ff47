// ui_bridge [ADDR] [--print-url] [--keep-environment] [--page DIR] [--label LABEL]
//
// The desktop app's own code (connection loop, commands, window jobs, life cycle) on a virtual
// window shell, served on loopback so a browser or a test can be the app's page: the page's files,
// the page link "/bridge?label=…&token=…" and the control link "/control?token=…". ADDR is
// "127.0.0.1:0" unless given ("HOST:PORT", "[V6]:PORT" or a port alone); it must be loopback.
// With --print-url the page's URL, token included, goes to standard output; the token is never
// logged. Relaunches are reported on the control link, never run; hosts are started for real, from
// the built pellora.

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_core.h"
#include "bridge_server.h"
#include "bridge_shell.h"
#include "pellora/version.h"

namespace {

namespace asio = boost::asio;
using namespace pellora;

// Two lower-case hex digits come out for each byte, so 32 bytes give 64 characters. getrandom may
// return fewer bytes than asked, so the loop continues from `got` until the buffer is full. An
// error ends the process, as there is no weaker source to fall back on.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < raw.size()) {
    const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n <= 0) {
      std::fprintf(stderr, "ui_bridge: the system gave no random bytes\n");
      std::exit(1);
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

std::string random_uuid() {
  std::string hex = random_hex(16);
  // Digit 12 holds the UUID version, 4, and digit 16 its variant, one of 8, 9, a or b. The index
  // is the character's code modulo 4: 'a' is 97, which leaves 1 and gives '9'.
  hex[12] = '4';
  hex[16] = "89ab"[hex[16] % 4];
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// The build the app speaks for: the built pellora's.
wire::BuildId build_of(const std::string& program) {
  // The id joins the version with the program file's modification time and size, each cut to 32
  // bits and written as eight hex digits: a size of 4096 becomes 00001000. Replacing the built
  // program therefore normally changes the id. If the file can't be read by stat, the current
  // build id is used.
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return wire::build_id_current(kVersion);
  return {std::string(kVersion), fmt::format("{:08x}-{:08x}", static_cast<std::uint32_t>(st.st_mtime),
                                             static_cast<std::uint32_t>(st.st_size))};
}

std::optional<asio::ip::tcp::endpoint> parse_address(const std::string& text) {
  std::string host = "127.0.0.1";
  std::string port = text;
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // gives "::1" and "8080" once the brackets are off. Without a colon the whole text is the port
  // and the host stays 127.0.0.1.
  if (auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  // These checks must come before std::stoul, which throws on text that is no number. Five digits
  // at most also rule out overflow; 99999 passes here and is refused by the range check below.
  if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long number = std::stoul(port);
  if (number > 65535) return std::nullopt;
  return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(number));
}

Expected<nlohmann::json, std::string> to_outcome(app::CallOutcome outcome) {
  if (outcome) return std::move(*outcome);
  return unexpected(std::move(outcome).error());
}

}  // namespace

int main(int argc, char** argv) {
  std::string address_text = "127.0.0.1:0";
  bool print_url = false;
  std::string page_dir = UI_BRIDGE_PAGE_DIR;
  std::string label;
  app::LifecycleOptions lifecycle;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--print-url") {
      print_url = true;
    } else if (arg == "--keep-environment") {
      lifecycle.args.keep_environment = true;
    } else if (arg == "--page" && i + 1 < argc) {
      page_dir = argv[++i];
    } else if (arg == "--label" && i + 1 < argc) {
      label = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      address_text = arg;
    } else {
      // Reached by unknown options, an empty argument, and --page or --label as the last argument
      // with no value after it.
      std::fprintf(stderr,
                   "usage: ui_bridge [ADDR] [--print-url] [--keep-environment] [--page DIR] [--label LABEL]\n");
      return 2;
    }
  }
  auto endpoint = parse_address(address_text);
  if (!endpoint) {
    std::fprintf(stderr, "ui_bridge: %s is not an address and port.\n", address_text.c_str());
    return 2;
  }
  if (label.empty()) label = "terminal-" + random_uuid();

  asio::io_context io;
  const std::string token = random_hex(32);
  // The server comes first because the shell and the taskbar keep references to it as their
  // outlet, so it must outlive both.
  ui_bridge::BridgeServer server(io, page_dir, token);
  ui_bridge::BridgeShell shell(server);
  ui_bridge::BridgeTaskbar taskbar(server);

  const char* program_env = std::getenv("UI_BRIDGE_PELLORA");
  const std::string program = program_env && *program_env ? program_env : PELLORA_EXE;
  lifecycle.program = program;
  // Stands in for starting a process: the argument list goes to the control clients, and pid 0 is
  // returned as a success.
  lifecycle.spawn = [&server](const std::vector<std::string>& args) -> Expected<pid_t> {
    server.to_control({{"t", "spawn"}, {"argv", args}});
    return pid_t{0};
  };
  app::AppCore core(shell, std::move(lifecycle), &taskbar);
  // The hook needs the core, so it can be set only now. It tells the life cycle of a window that
  // left the records, whichever call removed it.
  shell.inner.on_destroyed = [&core](const std::string& gone) { core.lifecycle.window_destroyed(gone); };
  shell.inner.add_window(label, true);

  // Set before listen, so the first connection already finds its handlers.
  server.set_handlers(ui_bridge::BridgeHandlers{
      .invoke =
          [&core](const std::string& page, const std::string& cmd, nlohmann::json args, auto reply) {
            core.dispatch(page, cmd, std::move(args),
                          [reply = std::move(reply)](app::CallOutcome o) { reply(to_outcome(std::move(o))); });
          },
      .page_opened =
          [&shell](const std::string& page) {
            const auto windows = shell.inner.windows();
            // A page may connect under a label nobody opened. It gets a window record here, since
            // the shell's emit drops events for labels without one; a page that reconnects keeps
            // the record it has.
            if (std::none_of(windows.begin(), windows.end(), [&](const auto& w) { return w.label == page; })) {
              shell.inner.add_window(page);
            }
          },
      .control = [&](const nlohmann::json& m) -> Status<> {
        const std::string t = m.value("t", "");
        const std::string target = m.value("label", "");
        if (t == "close") {
          // The life cycle hears of the close request before the window is destroyed. Going
          // through the shell rather than its records also reports the operation and ends the
          // window's page connections.
          core.lifecycle.close_requested(target);
          if (!shell.window_op(target, wire::WindowOp{wire::WindowOp::Destroy{}})) {
            return unexpected(fmt::format("there is no window {}", target));
          }
          return Ok{};
        }
        if (t == "focus") {
          core.lifecycle.window_focused(target, m.value("focused", true));
          return Ok{};
        }
        if (t == "configure") {
          wire::ObservedWindow observed;
          observed.x = m.value("x", 0);
          observed.y = m.value("y", 0);
          observed.width = m.value("width", 0u);
          observed.height = m.value("height", 0u);
          observed.scale_factor = m.value("scale", 1.0);
          observed.minimized = m.value("minimized", false);
          observed.maximized = m.value("maximized", false);
          // Only labels that begin with "terminal-" have their geometry passed on; for others the
          // message is accepted without effect. Fields left out take the defaults above, such as a
          // scale of 1.0.
          if (target.rfind("terminal-", 0) == 0) {
            core.link.notify_message(wire::ClientMsg{wire::client_msg::Geometry{observed}});
          }
          return Ok{};
        }
        if (t == "pick") {
          auto it = m.find("folder");
          // A missing folder, or one that is not a string, leaves the picker with no folder.
          shell.inner.set_picked_folder(it != m.end() && it->is_string() ? std::optional(it->get<std::string>())
                                                                          : std::nullopt);
          return Ok{};
        }
        if (t == "clipboard") {
          return shell.inner.copy_text(m.value("text", ""));
        }
        return unexpected(fmt::format("unknown control message {}", t.empty() ? std::string("(none)") : t));
      }});

  if (auto listening = server.listen(*endpoint); !listening) {
    std::fprintf(stderr, "ui_bridge: %s\n", listening.error().c_str());
    return 1;
  }
  // With port 0 the system picks the port during listen, so the address to print is read back from
  // the server and not taken from the argument.
  const auto bound = server.local_endpoint();
  // An IPv6 address needs brackets in a URL, or its colons would run into the one before the port.
  const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  std::fprintf(stderr, "ui_bridge: serving http://%s:%u/ for the window %s\n", host.c_str(), bound.port(),
               label.c_str());
  if (print_url) {
    std::fputs(fmt::format("http://{}:{}/index.html?label={}&token={}\n", host, bound.port(), label,
                           token)
                   .c_str(),
               stdout);
    // Output to a file or pipe is buffered, and io.run below blocks: without this flush a waiting
    // reader would not see the URL.
    std::fflush(stdout);
  }
  std::fflush(stderr);

  app::LoopOptions base;
  base.build = build_of(program);
  core.start(std::move(base));

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  // Reached once a signal has stopped the loop. _Exit runs no destructors and need not flush open
  // streams, so anything that must be written has to be flushed earlier.
  std::_Exit(0);
}
