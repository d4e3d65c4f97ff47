#pragma once
// The one-shot command line (`pellora status`, `pellora --version`, ...): recognising a command line
// and running the commands this build has.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace pellora::entry {

// Whether the arguments (without the program name) are a command line rather than a start of the app
// or the host: after any leading --json / --yes, the first argument is --help, -h, /? or --version,
// or a word of ASCII letters, digits and "-" that starts with a letter. Only global options count too.
bool cli_is_command_line(const std::vector<std::string>& arguments);

// The program paths of an elevated firewall step: none when no argument is exactly
// "--allow-firewall"; otherwise every argument after its first occurrence, in order.
std::optional<std::vector<std::string>> firewall_allow_elevated_entry(
    const std::vector<std::string>& arguments);

// Runs the command that the arguments (without the program name) name and returns its exit code, or
// none when they are not a command line. Usage errors print two "pellora: " lines and give 2.
std::optional<int> cli_main(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);

}  // namespace pellora::entry
