/*
 * Decides whether the arguments form a command line and, if so, answers them. cli_main asks
 * cli_is_command_line first and passes accepted arguments to dispatch, which drops the global
 * options, looks for help flags and unknown options, and then judges the first word. Version
 * output gives 0, a command without an implementation gives 1 and a usage error gives 2. The
 * firewall scan stands apart from this path.
 */
#include "main/cli.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pellora/version.h"

namespace pellora::entry {

namespace {

// The order is the one shown in the "is not a command" message. A further word also needs the
// array size raised.
constexpr std::array<std::string_view, 16> kCommandWords = {
    "setup", "status", "devices", "pair", "firewall", "keep-awake", "keep-screen-on", "update",
    "stop",  "path",   "reset",   "help", "version",  "boot",       "default-terminal", "refresh"};

bool is_global_option(const std::string& a) { return a == "--json" || a == "--yes"; }

bool is_help_flag(const std::string& a) { return a == "-h" || a == "--help" || a == "/?"; }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The word as a quoted string, with backslash escapes for quotes, backslashes and control characters.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

void error_line(std::FILE* err, std::string_view text) {
  fmt::print(err, "pellora: {}\n", text);
  std::fflush(err);
}

int usage_error(std::FILE* err, std::string_view text) {
  error_line(err, text);
  error_line(err, "run `pellora --help` for usage");
  return 2;
}

int not_built(std::FILE* err, std::string_view word) {
  error_line(err, fmt::format("{} is not built yet", word));
  return 1;
}

int dispatch(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err) {
  bool yes = false;
  std::vector<std::string> words;
  for (const auto& a : arguments) {
    if (a == "--yes") yes = true;
    if (!is_global_option(a)) words.push_back(a);
  }
  // Tested before the option check, so a help flag in any position wins: `status --bogus -h` takes
  // the help path and gives 1, not a usage error.
  if (std::any_of(words.begin(), words.end(), is_help_flag)) return not_built(err, "help");
  for (const auto& w : words) {
    // Stops the scan so that whatever follows is reported as an argument of --version: `--version
    // --foo` gives "takes no arguments", while `--foo --version` gives "unknown option".
    if (w == "--version") break;
    if (w.rfind("--", 0) == 0) return usage_error(err, fmt::format("unknown option {}", w));
  }
  // Reached when the line holds nothing but global options, such as `--yes` alone.
  if (words.empty()) return usage_error(err, "no command given");

  const std::string& word = words.front();
  if (word == "version" || word == "--version") {
    if (words.size() > 1) return usage_error(err, fmt::format("`{}` takes no arguments", word));
    // `version --yes` is a usage error, while `version --json` is accepted and prints the same
    // plain line.
    if (yes) return usage_error(err, "--yes is only for reset and setup");
    fmt::print(out, "pellora {}\n", kVersion);
    std::fflush(out);
    return 0;
  }
  if (std::find(kCommandWords.begin(), kCommandWords.end(), word) == kCommandWords.end()) {
    return usage_error(err, fmt::format("{} is not a command; the commands are {}", quoted(word),
                                        fmt::join(kCommandWords, ", ")));
  }
  return not_built(err, word);
}

}  // namespace

// False leaves the arguments to the app or host start. A mistyped word such as `statsu` still
// counts as a command line, so it gets a usage error and doesn't open the app.
bool cli_is_command_line(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return false;
  auto first = std::find_if_not(arguments.begin(), arguments.end(), is_global_option);
  if (first == arguments.end()) return true;
  const std::string& a = *first;
  if (is_help_flag(a) || a == "--version") return true;
  // Turns away "--host", file paths and other arguments that don't start with a letter.
  if (a.empty() || !ascii_letter(a.front())) return false;
  return std::all_of(a.begin(), a.end(),
                     [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '-'; });
}

std::optional<std::vector<std::string>> firewall_allow_elevated_entry(
    const std::vector<std::string>& arguments) {
  auto at = std::find(arguments.begin(), arguments.end(), "--allow-firewall");
  if (at == arguments.end()) return std::nullopt;
  // The list is empty when the flag comes last, which differs from no flag at all. A second
  // "--allow-firewall" stays in the list as an ordinary entry.
  return std::vector<std::string>(at + 1, arguments.end());
}

std::optional<int> cli_main(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err) {
  if (!cli_is_command_line(arguments)) return std::nullopt;
  return dispatch(arguments, out, err);
}

}  // namespace pellora::entry
