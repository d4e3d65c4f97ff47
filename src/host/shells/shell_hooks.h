#pragma once
// Shell integration: the marks that hooked shells write into their output, the hook files that make
// them do it, and the parser of the "launched" mark a launcher's shell writes.
//
// Marks (ESC = 0x1B, BEL = 0x07), written by bash and zsh around the user's own prompt hooks:
//   before each prompt   ESC]133;D BEL ESC]133;A BEL ... ESC]9;9;<cwd> BEL (control characters of
//                        <cwd> percent-encoded)
//   when a command runs  ESC]633;E;<command line> BEL ESC]133;C BEL
//   after a launcher     ESC]6973;launched;<exit code> BEL (first)

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::sessions {

// The mark printf that PROMPT_COMMAND starts with (37 bytes).
inline constexpr std::string_view kPromptMarksPrintf = R"(printf "\033]133;D\007\033]133;A\007")";
// The folder report that ends PROMPT_COMMAND. Control characters of the folder (C0, DEL and, in a
// UTF-8 locale, C1) are percent-encoded byte by byte, so a folder's name cannot end the report or
// write marks of its own. Holds no single quote: the bash hook file quotes it whole.
inline constexpr std::string_view kFolderReportPrintf =
    R"(if [[ $PWD == *[[:cntrl:]]* ]]; then __pellora_d=; for ((__pellora_i = 0; __pellora_i < ${#PWD}; __pellora_i++)); do __pellora_c=${PWD:__pellora_i:1}; if [[ $__pellora_c == [[:cntrl:]] ]]; then printf -v __pellora_c "%d" "\"$__pellora_c"; if ((__pellora_c > 127)); then printf -v __pellora_c "%%C2%%%02X" "$__pellora_c"; else printf -v __pellora_c "%%%02X" "$__pellora_c"; fi; fi; __pellora_d+=$__pellora_c; done; printf "\033]9;9;%s\007" "$__pellora_d"; unset -v __pellora_d __pellora_c __pellora_i; else printf "\033]9;9;%s\007" "$PWD"; fi)";
// The folder report of earlier builds, still recognised in an inherited PROMPT_COMMAND.
inline constexpr std::string_view kFolderReportPlainPrintf = R"(printf "\033]9;9;%s\007" "$PWD")";
// PS0: the command line from the history, then the command-start mark (74 bytes).
inline constexpr std::string_view kCommandStartPs0 =
    "\033]633;E;$(HISTTIMEFORMAT= history 1 | sed 's/^ *[0-9][0-9]* *//')\007\033]133;C\007";

static_assert(kPromptMarksPrintf.size() == 37);
static_assert(kCommandStartPs0.size() == 74);

// The hook files of this process; each is absent when it could not be written.
struct ShellHookFiles {
  std::optional<std::filesystem::path> pwsh_script;  // pellora-hook.ps1
  std::optional<std::filesystem::path> bashrc;       // bashrc
  std::optional<std::filesystem::path> zshenv;       // zsh/.zshenv
  std::optional<std::filesystem::path> zshrc;        // zsh/.zshrc
  std::optional<std::filesystem::path> fish_script;  // pellora.fish

  // The ZDOTDIR for zsh sessions: present only when both zsh files are.
  std::optional<std::filesystem::path> zsh_dir() const;
};

// Writes the hook files into `folder` (each only when its content differs from what is there) and
// says which of them are in place. A file that cannot be written is absent; nothing is reported.
ShellHookFiles shell_hook_files_write(const std::filesystem::path& folder);

// The hook files of this process, written on the first call into "shell-hooks" in the local data
// folder; later (and concurrent) callers get the same result. All absent without a local data folder.
const ShellHookFiles& shell_hook_files();

// The contents of the hook files.
std::string build_pwsh_hook_script();  // one line: the PowerShell prelude
std::string shell_hook_bashrc();
std::string shell_hook_zshenv();
std::string shell_hook_zshrc();
std::string shell_hook_fish();

// Short (8.3) path forms do not exist here: always nothing.
std::optional<std::string> path_short_form(const std::filesystem::path& path);

// The first launched mark in `text`: where it starts, its exit code (a code that is not a signed
// 64-bit decimal counts as 0), the session's token after the code's ";" (empty without one) and
// where its terminator (BEL, or ESC "\") ends. Nothing when there is no mark, or no terminator after
// it.
struct LaunchedMark {
  std::size_t start = 0;
  std::int64_t code = 0;
  std::size_t end = 0;
  std::string token;
  bool operator==(const LaunchedMark&) const = default;
};
std::optional<LaunchedMark> osc_launched_parse(std::string_view text);

}  // namespace pellora::sessions
