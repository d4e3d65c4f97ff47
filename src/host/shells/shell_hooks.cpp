/*
 * Holds the start-up scripts that make PowerShell, bash, zsh and fish mark their prompts, folders
 * and commands with escape sequences, and reads back the mark that a launcher's shell prints. The
 * script builders return plain text; shell_hook_files_write puts it into a folder, where one
 * failed write leaves that path absent and does not stop the others. shell_hook_files does this
 * once per process and shares the result from a static. The parser stands apart: it works on the
 * text it is given and touches no shared state.
 */
#include "host/shells/shell_hooks.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <mutex>
#include <vector>

#include "common/debug_log.h"
#include "keeper/host_files.h"

namespace pellora::sessions {
namespace fs = std::filesystem;

namespace {

// The PowerShell prelude: a prompt function that writes the marks, and a pwsh wrapper that gives a
// PowerShell started from inside the session the same hooks. Joined with "; " into one line.
constexpr std::string_view kPwshPromptPart[] = {
    R"($global:__PelloraOriginalPrompt = $function:prompt)",
    R"($global:__PelloraLastHistoryId = -1)",
    R"($global:__PelloraPromptReady = $false)",
    R"(function global:__PelloraCursorRow { $__plRaw = $Host.UI.RawUI; $__plPos = $__plRaw.CursorPosition; $__plRect = New-Object System.Management.Automation.Host.Rectangle 0, $__plPos.Y, ($__plRaw.BufferSize.Width - 1), $__plPos.Y; $__plCells = $__plRaw.GetBufferContents($__plRect); $__plText = -join ($__plCells | ForEach-Object { $_.Character }); @($__plPos.X, $__plText) })",
    R"(function global:prompt { $__plE = [char]27; $__plST = "$__plE\"; $__plLoc = Get-Location; $__plPath = if ($__plLoc.ProviderPath) { $__plLoc.ProviderPath } else { "$__plLoc" }; $__plLast = Get-History -Count 1; $__plCmd = ''; if (-not $global:__PelloraPromptReady) { $global:__PelloraPromptReady = $true; if ($__plLast) { $global:__PelloraLastHistoryId = $__plLast.Id } } elseif ($__plLast -and $__plLast.Id -ne $global:__PelloraLastHistoryId) { $global:__PelloraLastHistoryId = $__plLast.Id; $__plCmd = "$__plE]633;E;$($__plLast.CommandLine)$__plST" }; $__plNl = ''; if ($__plCmd) { try { $__plRow = __PelloraCursorRow; if ($__plRow[0] -ne 0 -or ($__plRow[1] -replace "[ `0]", '') -ne '') { $__plNl = "`r`n" } } catch {} }; $__plText = if ($global:__PelloraOriginalPrompt) { & $global:__PelloraOriginalPrompt } else { "PS $__plPath> " }; "$__plCmd$__plE]133;D$__plST$__plNl$__plE]133;A$__plST$__plE]9;9;$__plPath$__plST$__plText$__plE]133;B$__plST" })",
};
// These functions carry the hooks into a pwsh started inside the session. The wrapper adds a
// "-Command" boot line only when every argument matches the prompt-only pattern: "pwsh -NoLogo"
// gains "-NoExit -Command ...", while "pwsh -File x.ps1" runs with its arguments unchanged. The
// boot line reads the file named by PELLORA_SHELL_HOOK in the new process. A pwsh function that
// already exists is left in place.
constexpr std::string_view kPwshDefinitions[] = {
    R"(function global:__PelloraApp([string]$__plName) { Get-Command -Name $__plName -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1 })",
    R"(function global:__PelloraPromptOnly([object[]]$__plArgs, [string]$__plShell) { foreach ($__plA in $__plArgs) { if ("$__plA" -notmatch '^(-|--|/)(nol|nologo|nop|noprofile|noe|noexit|l|login|sta|mta)$') { return $false } }; return $true })",
    R"(function global:__PelloraBoot { $__plHook = "$env:PELLORA_SHELL_HOOK" -replace "'", "''"; "`$env:PELLORA_SHELL_HOOK='$__plHook'; if ([System.IO.File]::Exists(`$env:PELLORA_SHELL_HOOK)) { Invoke-Expression ([System.IO.File]::ReadAllText(`$env:PELLORA_SHELL_HOOK)) }" })",
    R"(function global:__PelloraPwshArgs([object[]]$__plArgs) { if (-not $env:PELLORA_SHELL_HOOK -or -not [System.IO.File]::Exists($env:PELLORA_SHELL_HOOK) -or -not (__PelloraPromptOnly $__plArgs 'pwsh')) { return @() }; $__plOut = @(); if (-not ($__plArgs | Where-Object { "$_" -match '^(-|--|/)(noe|noexit)$' })) { $__plOut += '-NoExit' }; $__plOut + @('-Command', (__PelloraBoot)) })",
    R"(function global:__PelloraInvoke($__plApp, [object[]]$__plArgs, $__plPipe, [bool]$__plPiped) { if ($__plPiped) { $__plPipe | & $__plApp @__plArgs } else { & $__plApp @__plArgs } })",
    R"(if ((__PelloraApp 'pwsh') -and -not (Test-Path Function:\pwsh)) { function global:pwsh { __PelloraInvoke (__PelloraApp 'pwsh') (@($args) + @(__PelloraPwshArgs $args)) @($input) ($MyInvocation.ExpectingInput) } })",
};

// A failed write goes to the debug log and comes back as an absent path, which is how the launch
// code learns to do without that hook.
std::optional<fs::path> write_hook(const fs::path& path, const std::string& contents) {
  auto written = keeper::host_files_write_if_changed(path, contents);
  if (written) return path;
  state::debug_log("pty", fmt::format("shell hook {} not written: {}", path.string(), written.error()));
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> ShellHookFiles::zsh_dir() const {
  // One file without the other would lose user settings: .zshenv points ZDOTDIR back at the hook
  // folder for .zshrc, so with no .zshrc there the user's own would never be sourced.
  if (!zshenv || !zshrc) return std::nullopt;
  return zshenv->parent_path();
}

// The order of the prompt parts matters: the first saves the current prompt function before a
// later one replaces it. The other way round, the new prompt would save itself and then call
// itself without end. No part holds a line break, so the result can travel as a single -Command
// argument.
std::string build_pwsh_hook_script() {
  std::string text;
  for (auto part : kPwshPromptPart) {
    if (!text.empty()) text += "; ";
    text += part;
  }
  for (auto part : kPwshDefinitions) {
    text += "; ";
    text += part;
  }
  return text;
}

// The script rebuilds PROMPT_COMMAND only when the user's file has moved our pieces from its ends.
// With M for the marks and R for the report, "M;foo;R" stays as it is. If the file appends ";bar",
// the value "M;foo;R;bar" no longer ends in R; stripping gives "foo;bar" and the rebuild
// "M;foo;bar;R". PS0 is filled only when empty, so a value from the environment or the user's file
// stays.
std::string shell_hook_bashrc() {
  // The text passes through fmt::format, so each brace meant for bash is doubled and only the two
  // bare pairs are filled in. Both land inside single quotes in the script, so neither constant
  // may contain one.
  return fmt::format(
      R"sh(# Pellora shell integration for bash: the user's own start-up file, then the prompt marks.
if [ -f ~/.bashrc ]; then . ~/.bashrc; fi
__pellora_m='{}'
__pellora_r='{}'
# A start-up file that changed PROMPT_COMMAND keeps its commands, between the marks and the folder
# report: our own pieces are taken out of its value and put back around it.
__pellora_strip() {{
  __pellora_c=${{1//"$__pellora_m;"/}}
  __pellora_c=${{__pellora_c//"$__pellora_r;"/}}
  __pellora_c=${{__pellora_c//";$__pellora_r"/}}
  if [[ $__pellora_c == "$__pellora_m" || $__pellora_c == "$__pellora_r" ]]; then __pellora_c=; fi
}}
if [[ -v PROMPT_COMMAND && ${{PROMPT_COMMAND@a}} == *a* ]]; then
  if [[ "${{PROMPT_COMMAND[0]}}" != "$__pellora_m" || "${{PROMPT_COMMAND[-1]}}" != "$__pellora_r" ]]; then
    __pellora_pc=()
    for __pellora_e in "${{PROMPT_COMMAND[@]}}"; do
      __pellora_strip "$__pellora_e"
      if [[ -n $__pellora_c ]]; then __pellora_pc+=("$__pellora_c"); fi
    done
    PROMPT_COMMAND=("$__pellora_m" "${{__pellora_pc[@]}}" "$__pellora_r")
  fi
elif [[ "${{PROMPT_COMMAND-}}" != "$__pellora_m"* || "${{PROMPT_COMMAND-}}" != *"$__pellora_r" ]]; then
  __pellora_strip "${{PROMPT_COMMAND-}}"
  PROMPT_COMMAND="$__pellora_m;${{__pellora_c:+$__pellora_c;}}$__pellora_r"
fi
if [ -z "${{PS0-}}" ]; then
  PS0=$'\e]633;E;$(HISTTIMEFORMAT= history 1 | sed \'s/^ *[0-9][0-9]* *//\')\a\e]133;C\a'
fi
unset -v __pellora_m __pellora_r __pellora_c __pellora_e __pellora_pc
unset -f __pellora_strip
)sh",
      kPromptMarksPrintf, kFolderReportPrintf);
}

// zsh finds this file because ZDOTDIR names the hook folder. It puts the user's value back before
// sourcing their .zshenv, and testing with ${+...} keeps a variable that is set but empty apart
// from one that is unset. An interactive shell then returns to the hook folder, since zsh looks
// there for .zshrc next. A non-interactive one keeps the user's value, because no later hook file
// would restore it.
std::string shell_hook_zshenv() {
  return R"zsh(# Pellora shell integration for zsh, reached through ZDOTDIR: the user's own ZDOTDIR and files stay in force.
typeset -g __pellora_hooks_dir="$ZDOTDIR"
if (( ${+PELLORA_USER_ZDOTDIR} )); then
  export ZDOTDIR="$PELLORA_USER_ZDOTDIR"
else
  unset ZDOTDIR
fi
if [[ -f "${ZDOTDIR:-$HOME}/.zshenv" ]]; then
  source "${ZDOTDIR:-$HOME}/.zshenv"
fi
if [[ -o interactive ]]; then
  # Come back for .zshrc, remembering the ZDOTDIR the user's files leave.
  typeset -g __pellora_user_zdotdir_set=${+ZDOTDIR} __pellora_user_zdotdir="${ZDOTDIR-}"
  ZDOTDIR="$__pellora_hooks_dir"
fi
)zsh";
}

// ZDOTDIR is restored before the user's .zshrc is sourced, so that file and whatever zsh reads
// after it see the user's own value. The hook arrays are built last, around what the user's file
// left there: marks first, folder report at the end. In the report BEL (7) becomes %07, while a
// control character above 127 gets its UTF-8 lead byte as well: 133 becomes %C2%85.
std::string shell_hook_zshrc() {
  return R"zsh(# Pellora shell integration for zsh: the user's .zshrc, then the prompt and command marks.
if (( ${__pellora_user_zdotdir_set:-0} )); then
  ZDOTDIR="$__pellora_user_zdotdir"
else
  unset ZDOTDIR
fi
unset __pellora_user_zdotdir_set __pellora_user_zdotdir __pellora_hooks_dir
if [[ -f "${ZDOTDIR:-$HOME}/.zshrc" ]]; then
  source "${ZDOTDIR:-$HOME}/.zshrc"
fi
__pellora_marks() { printf '\033]133;D\007\033]133;A\007' }
# The folder with its control characters percent-encoded (their UTF-8 bytes), so a folder's name
# cannot end the report or write marks of its own.
__pellora_cwd() {
  local d=$PWD c out= n
  if [[ $d == *[[:cntrl:]]* ]]; then
    for c in ${(s::)d}; do
      if [[ $c == [[:cntrl:]] ]]; then
        n=$(( #c ))
        if (( n > 127 )); then out+=%C2; fi
        printf -v c '%%%02X' $n
      fi
      out+=$c
    done
    d=$out
  fi
  printf '\033]9;9;%s\007' "$d"
}
__pellora_cmdline() { printf '\033]633;E;%s\007\033]133;C\007' "$1" }
# zsh runs a plain precmd or preexec function before its array; move them in so the marks come first.
if (( ${+functions[precmd]} )); then
  functions[__pellora_user_precmd]=$functions[precmd]
  unfunction precmd
  precmd_functions=(__pellora_user_precmd $precmd_functions)
fi
if (( ${+functions[preexec]} )); then
  functions[__pellora_user_preexec]=$functions[preexec]
  unfunction preexec
  preexec_functions=(__pellora_user_preexec $preexec_functions)
fi
precmd_functions=(__pellora_marks $precmd_functions __pellora_cwd)
preexec_functions=(__pellora_cmdline $preexec_functions)
)zsh";
}

// The encoding loop makes 64 replacements, so it is entered only when the folder holds a control
// character. Codes from 128 up take two bytes in UTF-8: 155 is 9B in hex and becomes %C2%9B. Zero
// is left out because a path cannot contain it.
std::string shell_hook_fish() {
  return R"fish(# Pellora shell integration for fish: the prompt, folder and command marks.
# The folder goes with its control characters percent-encoded (their UTF-8 bytes), so a folder's
# name cannot end the report or write marks of its own. Line feeds go first: the replacements below
# pass through command substitution, which splits at them.
function __pellora_prompt_marks --on-event fish_prompt
    set -l d $PWD
    if string match -qr '\p{Cc}' -- $d
        for n in 10 (seq 1 9) (seq 11 31) 127 (seq 128 159)
            set -l h (printf '%02X' $n)
            set -l r %$h
            test $n -ge 128; and set r %C2%$h
            set d (string replace -ra "\\x{$h}" $r -- $d)
        end
    end
    printf '\e]133;D\a\e]133;A\a\e]9;9;%s\a' "$d"
end
function __pellora_command_marks --on-event fish_preexec
    printf '\e]633;E;%s\a\e]133;C\a' "$argv"
end
)fish";
}

ShellHookFiles shell_hook_files_write(const fs::path& folder) {
  ShellHookFiles files;
  files.pwsh_script = write_hook(folder / "pellora-hook.ps1", build_pwsh_hook_script());
  files.bashrc = write_hook(folder / "bashrc", shell_hook_bashrc());
  // zsh looks up its files by fixed names under ZDOTDIR, so these two must keep their names and
  // share one folder. The launch code passes bash and fish the path of their file, so those names
  // are free.
  files.zshenv = write_hook(folder / "zsh" / ".zshenv", shell_hook_zshenv());
  files.zshrc = write_hook(folder / "zsh" / ".zshrc", shell_hook_zshrc());
  files.fish_script = write_hook(folder / "pellora.fish", shell_hook_fish());
  return files;
}

const ShellHookFiles& shell_hook_files() {
  static std::once_flag once;
  static ShellHookFiles files;
  // Concurrent callers wait here until the files are written, so none of them sees a half-filled
  // result. Returning early without a local data folder also uses up the flag: the absent paths
  // then stay for the life of the process, and no later call tries again.
  std::call_once(once, [] {
    auto local = keeper::local_data_dir();
    if (!local) {
      state::debug_log("pty", fmt::format("no shell hooks: {}", local.error()));
      return;
    }
    files = shell_hook_files_write(*local / "shell-hooks");
  });
  return files;
}

std::optional<std::string> path_short_form(const fs::path&) { return std::nullopt; }

// For ESC]6973;launched;3;abc BEL at the start of the text, the body begins at 16 and the
// terminator sits at 21, giving code 3, token "abc" and end 22.
std::optional<LaunchedMark> osc_launched_parse(std::string_view text) {
  constexpr std::string_view kIntro = "\033]6973;launched;";
  static_assert(kIntro.size() == 16);
  auto start = text.find(kIntro);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t body = start + kIntro.size();
  auto stop = text.find_first_of("\007\033", body);
  // Text that breaks off inside a mark gives nothing, rather than a code cut short.
  if (stop == std::string_view::npos) return std::nullopt;

  std::string_view digits = text.substr(body, stop - body);
  std::string_view token;
  if (auto semi = digits.find(';'); semi != std::string_view::npos) {
    token = digits.substr(semi + 1);
    digits = digits.substr(0, semi);
  }
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front()))) digits.remove_prefix(1);
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) digits.remove_suffix(1);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Accumulate towards the negative end so that the lowest 64-bit value still fits.
  std::int64_t value = 0;
  bool valid = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      // One bad character voids the whole number: "12x" gives code 0, not 12. The mark itself is
      // still returned with its token and positions.
      valid = false;
      break;
    }
    const int digit = c - '0';
    // Tests before multiplying, because signed overflow is undefined. Division rounds towards
    // zero, which makes the limit exact: at -922337203685477580 a digit 8 still passes and gives
    // the lowest value, while a digit 9 raises the limit to -922337203685477579 and is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
      valid = false;
      break;
    }
    // "42" builds up as -4, then -42; the sign is turned after the loop unless a minus was read.
    value = value * 10 - digit;
  }
  if (valid && !negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) valid = false;
    value = -value;
  }

  LaunchedMark mark;
  mark.start = start;
  mark.code = valid ? value : 0;
  mark.token = std::string(token);
  // ESC "\" counts as two bytes. An ESC followed by anything else still closes the mark, with the
  // end right behind it, and the size test covers an ESC that is the last byte of the text.
  mark.end = (text[stop] == '\033' && stop + 1 < text.size() && text[stop + 1] == '\\') ? stop + 2 : stop + 1;
  return mark;
}

}  // namespace pellora::sessions
