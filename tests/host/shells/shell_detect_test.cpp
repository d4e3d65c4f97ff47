// Shell detection against fixture passwd shells, /etc/shells files and PATH folders.

#include "host/shells/shell_detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace pellora::sessions {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// A fixture root holding fake shell programs (executable or not) and an /etc/shells file.
class DetectFixture {
 public:
  DetectFixture() {
    for (const char* exe : {"bin/bash", "usr/bin/bash", "bin/rbash", "usr/bin/tmux", "usr/bin/zsh",
                            "usr/bin/fish", "bin/dash", "bin/sh", "usr/bin/tcsh", "usr/sbin/nologin",
                            "bin/false", "pathbin/pwsh", "opt/nu"}) {
      make(exe, 0755);
    }
    // Mode 0644 has no execute bit for anyone, so even root cannot run these two, and the results
    // do not depend on which user runs the tests.
    make("noexec/bash", 0644);
    make("noexec/fish", 0644);
    fs::create_directories(root() / "pwshdir" / "pwsh");  // a folder named pwsh, not a program
  }

  fs::path root() const { return temp_.path(); }
  std::string at(const std::string& rel) const { return (root() / rel).string(); }

  // Writes the lines in order, replacing what an earlier call on the same fixture wrote. The
  // stream flushes and closes as the function returns, so the caller gets the path of a complete
  // file.
  fs::path shells_file(const std::vector<std::string>& lines) const {
    fs::path file = root() / "etc-shells";
    std::ofstream out(file, std::ios::trunc);
    for (const auto& line : lines) out << line << "\n";
    return file;
  }

 private:
  void make(const std::string& rel, mode_t mode) const {
    fs::path file = root() / rel;
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement. The chmod after it sets the exact
    // mode, whatever the umask gave the new file.
    std::ofstream(file) << "#!/bin/sh\n";
    ::chmod(file.c_str(), mode);
  }
  TempFolder temp_;
};

// Keeps order and repeats, so comparing the result also catches a shell listed twice or in the
// wrong place.
std::vector<std::string> ids_of(const std::vector<ShellProfile>& shells) {
  std::vector<std::string> ids;
  for (const auto& shell : shells) ids.push_back(shell.id);
  return ids;
}

TEST(ShellDetect, OrderAndFilteringFollowTheSources) {
  DetectFixture fx;
  // The bash without an execute bit stands before both usable ones, so detection has to go on to
  // bin/bash instead of giving up on the name. The fish entries do the same. tmux and rbash exist
  // and are executable, yet no case expects them, and tcsh is expected only as a login shell. The
  // blanks around bin/sh must be trimmed for sh to be found.
  const std::vector<std::string> full = {
      "# /etc/shells: valid login shells", "",          fx.at("usr/bin/tmux"), fx.at("bin/rbash"),
      fx.at("noexec/bash"),                fx.at("bin/bash"), fx.at("usr/bin/bash"),  fx.at("noexec/fish"),
      fx.at("usr/bin/fish"),               fx.at("bin/dash"), "  " + fx.at("bin/sh") + "  ",
      fx.at("usr/bin/zsh"),                fx.at("usr/bin/tcsh"), fx.at("opt/nu"), "/nonexistent/ksh"};
  const fs::path shells = fx.shells_file(full);

  struct Case {
    const char* what;
    std::optional<std::string> passwd;
    std::optional<std::string> shell_env;
    std::optional<std::string> path;
    std::vector<std::string> ids;
    std::string first_executable;
  };
  // The double colon makes an empty entry, so the search has to pass the folder named pwsh and
  // then the empty entry before it reaches the program in pathbin.
  const std::string pwsh_path = fx.at("pwshdir") + "::" + fx.at("pathbin");
  // A usable login shell moves to the front and is not repeated: with usr/bin/zsh the fixed order
  // bash, zsh, fish becomes zsh, bash, fish. With usr/bin/bash the ids stay the same, but the
  // executable changes from bin/bash, the first one listed, to the login path.
  const std::vector<Case> cases = {
      {"login zsh first, then the fixed order", fx.at("usr/bin/zsh"), std::nullopt, std::nullopt,
       {"zsh", "bash", "fish", "dash", "sh", "nu"}, fx.at("usr/bin/zsh")},
      {"no login shell: first executable entry per name", std::nullopt, std::nullopt, std::nullopt,
       {"bash", "zsh", "fish", "dash", "sh", "nu"}, fx.at("bin/bash")},
      {"login /usr/bin/bash while /bin/bash is listed first: one bash", fx.at("usr/bin/bash"), std::nullopt,
       std::nullopt, {"bash", "zsh", "fish", "dash", "sh", "nu"}, fx.at("usr/bin/bash")},
      {"nologin login shell skipped", fx.at("usr/sbin/nologin"), std::nullopt, std::nullopt,
       {"bash", "zsh", "fish", "dash", "sh", "nu"}, fx.at("bin/bash")},
      {"false login shell skipped", fx.at("bin/false"), std::nullopt, std::nullopt,
       {"bash", "zsh", "fish", "dash", "sh", "nu"}, fx.at("bin/bash")},
      {"tcsh login shell listed under its own name", fx.at("usr/bin/tcsh"), std::nullopt, std::nullopt,
       {"tcsh", "bash", "zsh", "fish", "dash", "sh", "nu"}, fx.at("usr/bin/tcsh")},
      {"$SHELL when passwd has none", std::nullopt, fx.at("bin/dash"), std::nullopt,
       {"dash", "bash", "zsh", "fish", "sh", "nu"}, fx.at("bin/dash")},
      {"passwd wins over $SHELL", fx.at("usr/bin/fish"), fx.at("bin/dash"), std::nullopt,
       {"fish", "bash", "zsh", "dash", "sh", "nu"}, fx.at("usr/bin/fish")},
      {"login shell without an execute bit skipped", fx.at("noexec/bash"), std::nullopt, std::nullopt,
       {"bash", "zsh", "fish", "dash", "sh", "nu"}, fx.at("bin/bash")},
      {"pwsh found on PATH past a folder named pwsh and an empty entry", std::nullopt, std::nullopt,
       pwsh_path, {"bash", "zsh", "fish", "dash", "sh", "nu", "pwsh"}, fx.at("bin/bash")},
      {"a folder named pwsh is no program", std::nullopt, std::nullopt, fx.at("pwshdir"),
       {"bash", "zsh", "fish", "dash", "sh", "nu"}, fx.at("bin/bash")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShellDetectSources sources{c.passwd, c.shell_env, shells, c.path};
    auto found = shells_detect(sources);
    EXPECT_EQ(ids_of(found), c.ids);
    // Calling front() on an empty vector is undefined. The assertion leaves the whole test, so the
    // cases after a failing one do not run.
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().executable, c.first_executable);
    for (const auto& shell : found) {
      EXPECT_FALSE(shell.launcher.has_value());
      if (shell.id == "fish") {
        EXPECT_EQ(shell.executable, fx.at("usr/bin/fish"));  // not the one without an execute bit
      }
      if (shell.id == "pwsh") {
        // Unlike the shells from the file, pwsh keeps its bare name and not the path it was found
        // under.
        EXPECT_EQ(shell.executable, "pwsh");
        EXPECT_EQ(shell.args, std::vector<std::string>{"-NoLogo"});
        EXPECT_EQ(shell.name, "PowerShell");
      } else {
        EXPECT_TRUE(shell.args.empty()) << shell.id;
      }
    }
  }
}

TEST(ShellDetect, DisplayNames) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"bash", "Bash"}, {"zsh", "Zsh"},           {"fish", "fish"},       {"dash", "Dash"},
      {"sh", "sh"},     {"nu", "Nushell"},        {"pwsh", "PowerShell"}, {"tcsh", "tcsh"}};
  for (const auto& [id, name] : names) EXPECT_EQ(shell_display_name(id), name) << id;
}

TEST(ShellDetect, MissingShellsFileLeavesTheLoginShellAlone) {
  DetectFixture fx;
  // With no shells file and no PATH, the passwd entry is the only source left, so exactly one
  // shell comes back.
  ShellDetectSources sources{fx.at("usr/bin/zsh"), std::nullopt, fx.root() / "no-such-file", std::nullopt};
  EXPECT_EQ(ids_of(shells_detect(sources)), std::vector<std::string>{"zsh"});
}

TEST(ShellDetect, ProgramOnPath) {
  DetectFixture fx;
  struct Case {
    std::optional<std::string> path;
    const char* name;
    bool found;
  };
  // An unset and an empty PATH both find nothing. Empty entries at either end and a trailing slash
  // do not hide the program. The empty name must be refused explicitly, because joined to a folder
  // it would give the folder itself, which exists.
  const std::vector<Case> cases = {
      {std::nullopt, "pwsh", false},
      {"", "pwsh", false},
      {fx.at("pwshdir"), "pwsh", false},
      {":" + fx.at("pathbin") + ":", "pwsh", true},
      {fx.at("pathbin") + "/", "pwsh", true},
      {fx.at("noexec"), "bash", false},
      {fx.at("bin"), "bash", true},
      {fx.at("bin"), "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(program_on_path(c.name, c.path), c.found) << c.path.value_or("<unset>") << " " << c.name;
  }
}

TEST(ShellDetect, LoginShellFromPasswdFile) {
  TempFolder temp;
  fs::path passwd = temp.path() / "passwd";
  // The third field is the user id and the seventh the shell. The broken line stands before user
  // 1000, so the parser has to skip it and read on. User 1001 has an empty last field, which must
  // give nothing and not an empty string, just as an unknown id or a missing file does.
  std::ofstream(passwd) << "root:x:0:0:root:/root:/bin/bash\n"
                           "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                           "broken-line\n"
                           "ann:x:1000:1000:Ann,,,:/home/ann:/usr/bin/zsh\n"
                           "empty:x:1001:1001::/home/empty:\n";
  EXPECT_EQ(login_shell_from_passwd(passwd, 1000), "/usr/bin/zsh");
  EXPECT_EQ(login_shell_from_passwd(passwd, 0), "/bin/bash");
  EXPECT_EQ(login_shell_from_passwd(passwd, 1001), std::nullopt);
  EXPECT_EQ(login_shell_from_passwd(passwd, 4242), std::nullopt);
  EXPECT_EQ(login_shell_from_passwd(temp.path() / "missing", 0), std::nullopt);
}

}  // namespace
}  // namespace pellora::sessions
