/*
 * Turns command-line arguments into a Flags value by way of one table, in which each row ties a
 * flag name to the Flags member it fills. Both the parser and the usage text walk this table, so a
 * new row is enough for a flag to be accepted and listed. Nothing here prints or exits: a stop is
 * handed back as exit_code and message for the caller to act on.
 */
#include "gantrel/flags.h"

#include <string_view>

#include <fmt/format.h>

namespace pellora::gantrel {
namespace {

struct FlagSpec {
  std::string_view name;
  bool is_switch;
  std::string_view help;
  // A row sets the pointer that is_switch selects, toggle for a switch and text otherwise, and
  // leaves the other null; parse_flags follows the selected one without a null test.
  std::string Flags::*text = nullptr;
  bool Flags::*toggle = nullptr;
};

const FlagSpec kFlags[] = {
    {"state-dir", false, "persistent state directory", &Flags::state_dir, nullptr},
    {"exit-with-parent", true, "exit when the launcher's stdin pipe closes", nullptr, &Flags::exit_with_parent},
    {"proxy-listen", false, "client: localhost listen address of the app's proxy", &Flags::proxy_listen, nullptr},
    {"gate", true, "run the desktop's SSH gate", nullptr, &Flags::gate},
    {"lan-listen", false, "gate: address of the LAN listener", &Flags::lan_listen, nullptr},
    {"overlay-listen", false, "gate: loopback address the overlay node forwards to", &Flags::overlay_listen, nullptr},
    {"app-address", false, "gate: the desktop app's loopback address", &Flags::app_address, nullptr},
    {"client", true, "run the phone's SSH client", nullptr, &Flags::client},
    {"identity", false, "client: path of an SSH key file (tests and development)", &Flags::identity, nullptr},
    {"identity-stdin", true, "client: read this device's key and certificate as one JSON line on stdin first", nullptr, &Flags::identity_stdin},
    {"keys", false, "run one key operation (keygen, import, public, sign-cert, argon2id) on JSON from stdin", &Flags::keys, nullptr},
    {"host-key", false, "client: the desktop's pinned host key fingerprint", &Flags::host_key, nullptr},
    {"ssh-user", false, "client: the SSH user name (pair+<grant> while pairing)", &Flags::ssh_user, nullptr},
};

}  // namespace

std::string usage_text() {
  std::string out = "Usage of gantrel:\n";
  for (const auto& f : kFlags) {
    out += fmt::format("  -{}{}\n    \t{}\n", f.name, f.is_switch ? "" : " string", f.help);
  }
  return out;
}

FlagsParse parse_flags(const std::vector<std::string>& args) {
  FlagsParse result;
  auto fail = [&](std::string problem) {
    result.exit_code = 2;
    result.message = problem + "\n" + usage_text();
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == dashes) {
      if (dashes == 2) break;  // "--" ends the flags
      break;                   // a lone "-" is not a flag
    }
    std::string_view body = arg.substr(dashes);
    // Refuses "---gate", whose body is "-gate", and "-=x", which has no name.
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Only the first "=" splits: "-keys=a=b" gives "a=b". "-keys=" gives an empty value that still
    // counts as given, so the next argument is left alone.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      result.exit_code = 0;
      result.message = usage_text();
      return result;
    }
    const FlagSpec* spec = nullptr;
    for (const auto& f : kFlags) {
      if (f.name == name) spec = &f;
    }
    if (spec == nullptr) return fail(fmt::format("flag provided but not defined: -{}", name));
    // A switch never takes the following argument: "-gate false" turns gate on, and parsing then
    // ends at "false".
    if (spec->is_switch) {
      bool on = true;
      if (value) {
        if (*value == "true") on = true;
        else if (*value == "false") on = false;
        else return fail(fmt::format("invalid boolean value \"{}\" for -{}", *value, name));
      }
      result.flags.*(spec->toggle) = on;
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
        // Taken whatever it looks like, so "-keys -gate" stores "-gate" in keys; the increment
        // keeps it from being parsed again as a flag.
        value = args[++i];
      }
      result.flags.*(spec->text) = std::string(*value);
    }
  }
  return result;
}

}  // namespace pellora::gantrel
