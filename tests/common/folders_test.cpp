/*
 * Checks how data folders, service addresses, the build number and helper program paths are
 * derived from environment variables, built-in values and files on disk. The table tests give each
 * row its inputs and expected answers, and set the variables through a new EnvGuard before asking.
 * Expected answers keep "none" apart from an empty value. The sidecar tests create real files,
 * also beside the test binary, because the search depends on what exists, and they remove them at
 * the end.
 */
#include "common/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "env_guard.h"

namespace pellora::state {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using Opt = std::optional<std::string>;

TEST(Folders, AnswersFollowTheEnvironment) {
  struct Row {
    const char* what;
    // An empty optional leaves the variable unset, whereas "" sets it to an empty value. Several
    // rows differ only in this.
    Opt data_dir, config_home, data_home, state_home, home;
    // Here an empty optional means that the function must answer with no folder at all.
    Opt app, local, logs;
  };
  const Row rows[] = {
      {"defaults under HOME", {}, {}, {}, {}, "/h", "/h/.config/pellora", "/h/.local/share/pellora",
       "/h/.local/state/pellora/logs"},
      {"XDG folders win", {}, "/c", "/d", "/s", "/h", "/c/pellora", "/d/pellora", "/s/pellora/logs"},
      {"relative XDG folders are ignored", {}, "rel/c", "rel/d", "rel/s", "/h", "/h/.config/pellora",
       "/h/.local/share/pellora", "/h/.local/state/pellora/logs"},
      {"empty XDG folders are ignored", {}, "", "", "", "/h", "/h/.config/pellora",
       "/h/.local/share/pellora", "/h/.local/state/pellora/logs"},
      {"data dir taken as given", "/x/data", "/c", {}, {}, "/h", "/x/data", "/h/.local/share/pellora",
       "/h/.local/state/pellora/logs"},
      {"relative data dir stays relative", "rel/data", {}, {}, {}, "/h", "rel/data",
       "/h/.local/share/pellora", "/h/.local/state/pellora/logs"},
      {"empty data dir is an empty path", "", {}, {}, {}, "/h", "", "/h/.local/share/pellora",
       "/h/.local/state/pellora/logs"},
      {"no HOME and no XDG: none", {}, {}, {}, {}, {}, {}, {}, {}},
      {"empty HOME counts as none", {}, {}, {}, {}, "", {}, {}, {}},
      {"no HOME but XDG folders", "/x", "/c", "/d", "/s", {}, "/x", "/d/pellora", "/s/pellora/logs"},
  };
  // PELLORA_DATA_DIR changes only the first answer and is used as given: "/x/data" beats
  // XDG_CONFIG_HOME "/c" and gets no "pellora" appended, while the other two answers still come
  // from HOME. The XDG variables each work without HOME, but only when absolute.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EnvGuard env;
    env.set("PELLORA_DATA_DIR", r.data_dir);
    env.set("XDG_CONFIG_HOME", r.config_home);
    env.set("XDG_DATA_HOME", r.data_home);
    env.set("XDG_STATE_HOME", r.state_home);
    env.set("HOME", r.home);
    // Turns a path into text but keeps "no folder" apart from an empty path, which the row with
    // the empty data dir relies on.
    auto text = [](const std::optional<fs::path>& p) { return p ? Opt(p->string()) : Opt(); };
    EXPECT_EQ(text(app_data_dir()), r.app);
    EXPECT_EQ(text(profile_local_data_dir()), r.local);
    EXPECT_EQ(text(headless_log_dir()), r.logs);
  }
}

// An endpoint as text: the URL, or "none: " and why there is none.
std::string answer(const Expected<std::string>& url) { return url ? *url : "none: " + url.error(); }

TEST(Folders, UrlVariables) {
  // A build that sets its endpoints; the one the tests are built with sets none (below).
  const std::string origin = "https://service.test";
  const std::string base = "https://feed.test";
  const std::string manifest = base + "/linux-x64/latest.json";
  struct Row {
    const char* what;
    Opt account, control, update;
    std::string account_url, manifest_url;
  };
  const Row rows[] = {
      {"built-in", {}, {}, {}, origin + "/api/account", manifest},
      {"account url trimmed, slashes dropped", " https://a.test/base// ", "https://c.test", {},
       "https://a.test/base", manifest},
      {"blank account url is unset", "   ", {}, {}, origin + "/api/account", manifest},
      {"control url with slash", {}, "https://c.test/", {}, "https://c.test/api/account", manifest},
      {"control url without slash", {}, "https://c.test", {}, "https://c.test/api/account", manifest},
      {"blank control url is unset", {}, " ", {}, origin + "/api/account", manifest},
      {"invalid text is unset", "https://a.test/\xff", {}, "\xfe", origin + "/api/account", manifest},
      {"update url kept with its spaces", {}, {}, " https://u.test/m.json ", origin + "/api/account",
       " https://u.test/m.json "},
      {"blank update url is unset", {}, {}, "   ", origin + "/api/account", manifest},
      {"empty update url is unset", {}, {}, "", origin + "/api/account", manifest},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EnvGuard env;
    env.set("PELLORA_ACCOUNT_URL", r.account);
    env.set("PELLORA_CONTROL_URL", r.control);
    env.set("PELLORA_UPDATE_URL", r.update);
    // The built-in values are passed in as arguments, so these rows do not depend on how the test
    // program was built.
    EXPECT_EQ(answer(account_service_url(origin)), r.account_url);
    // An update URL keeps its surrounding spaces, though one made of blanks alone counts as unset.
    EXPECT_EQ(answer(update_manifest_url(base)), r.manifest_url);
  }
}

TEST(Folders, ABuildWithoutEndpointsNamesNoServiceAndSaysSo) {
  // The build's own values: nothing made up, so nothing is contacted unless a build or a variable
  // gives an address.
  EXPECT_EQ(builtin_service_origin(), "");
  EXPECT_EQ(builtin_update_base(), "");
  const std::string no_account = "none: the account service is not configured in this build";
  const std::string no_updates = "none: updates are not configured in this build";
  struct Row {
    const char* what;
    Opt account, control, update;
    std::string account_url, manifest_url;
  };
  // Each service is resolved separately: a control URL gives an account address but leaves updates
  // unconfigured.
  const Row rows[] = {
      {"nothing set", {}, {}, {}, no_account, no_updates},
      {"blank variables", "  ", " ", "\t", no_account, no_updates},
      {"a control url", {}, "https://c.test/", {}, "https://c.test/api/account", no_updates},
      {"an account url and an update url", "https://a.test", {}, "https://u.test/m.json",
       "https://a.test", "https://u.test/m.json"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EnvGuard env;
    env.set("PELLORA_ACCOUNT_URL", r.account);
    env.set("PELLORA_CONTROL_URL", r.control);
    env.set("PELLORA_UPDATE_URL", r.update);
    // Called without an argument, the functions fall back on the built-in values, which were just
    // shown to be empty.
    EXPECT_EQ(answer(account_service_url()), r.account_url);
    EXPECT_EQ(answer(update_manifest_url()), r.manifest_url);
    // A blank built-in value is none either.
    EXPECT_EQ(answer(account_service_url("  ")), r.account_url);
    EXPECT_EQ(answer(update_manifest_url(" ")), r.manifest_url);
  }
}

TEST(Folders, BuildNumber) {
  EXPECT_EQ(build_stamp().size(), 14u);
  ASSERT_TRUE(build_number().has_value());
  // The bound has 14 digits as well, so a stamp of the right length made of zeros would still
  // fail.
  EXPECT_GT(*build_number(), 20000101000000u);

  struct Row {
    const char* text;
    std::optional<std::uint64_t> number;
  };
  // Surrounding whitespace and one leading plus are accepted; a minus or dashes between the digits
  // are not. 18446744073709551616 is 2^64, one more than the largest 64-bit value, and must be
  // refused instead of wrapping to 0.
  const Row rows[] = {
      {"20261217024840", 20261217024840u},
      {"  20261217024840\n", 20261217024840u},
      {"+20261217024840", 20261217024840u},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"2026-12-17", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(build_number_parse(r.text), r.number);
  }

  // The build number is appended only when the first version equals the third argument and a
  // number is known. "0.4.5" against "0.4.4" therefore stays bare, as does a missing number.
  EXPECT_EQ(format_version_with_build("0.4.4", 20261217024840u, "0.4.4"), "0.4.4 (build 20261217024840)");
  EXPECT_EQ(format_version_with_build("0.4.5", 20261217024840u, "0.4.4"), "0.4.5");
  EXPECT_EQ(format_version_with_build("0.4.4", std::nullopt, "0.4.4"), "0.4.4");
}

// A scratch folder, removed with everything in it at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name into the buffer, so the template is an owned, writable string.
    std::string tmpl = (fs::temp_directory_path() / "pellora-folders-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload matters in a destructor, where an exception that escapes would end
    // the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The temporary stream is closed at the end of the statement, so the file is complete when the
// function returns.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(Folders, LocateSidecarBinary) {
  TempDir tmp;
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  // A program name no build output uses, so the files made beside the test binary are ours.
  const std::string name = "sidecar-probe-" + std::to_string(::getpid());
  const char* bin = "PELLORA_TEST_SIDECAR_BIN";
  const char* dir = "PELLORA_TEST_SIDECAR_DIR";

  {
    EnvGuard env;
    env.set(bin, "/opt/x/gate-bin");
    env.set(dir, "/opt/y");
    // The variable naming the program wins over the one naming a folder, and its path is returned
    // although the test creates no such file.
    EXPECT_EQ(locate_sidecar_binary(name, bin, dir), fs::path("/opt/x/gate-bin"));
  }
  {
    EnvGuard env;
    env.set(bin, std::nullopt);
    env.set(dir, tmp.path.string());
    // The folder variable gets the program name appended. Nothing has been created in tmp, so this
    // answer does not depend on the file being there either.
    EXPECT_EQ(locate_sidecar_binary(name, bin, dir), tmp.path / name);
  }
  EnvGuard env;
  env.set(bin, std::nullopt);
  env.set(dir, std::nullopt);
  // Neither beside nor in resources: the path beside the executable (which does not exist).
  EXPECT_EQ(locate_sidecar_binary(name, bin, dir), exe_dir / name);

  const fs::path resources = exe_dir / "resources";
  // Returns false when the folder was already there, so the cleanup below removes it only if this
  // test made it.
  const bool made_resources = fs::create_directory(resources);
  touch(resources / name);
  EXPECT_EQ(locate_sidecar_binary(name, bin, dir), resources / name);
  // The copy in resources is still present at this point, which shows that the place beside the
  // executable is searched first.
  touch(exe_dir / name);
  EXPECT_EQ(locate_sidecar_binary(name, bin, dir), exe_dir / name);
  // The files go before the folder, because fs::remove fails on a folder that is not empty.
  fs::remove(exe_dir / name);
  fs::remove(resources / name);
  if (made_resources) fs::remove(resources);
}

TEST(Folders, OwnProgramPathsKeepOnlyExistingFiles) {
  TempDir tmp;
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  touch(tmp.path / "gantrel");
  EnvGuard env;
  env.set("PELLORA_GANTREL_BIN", std::nullopt);
  env.set("PELLORA_GANTREL_DIR", tmp.path.string());
  env.set("PELLORA_LUMBREL_BIN", (tmp.path / "missing-lumbrel").string());
  env.set("PELLORA_LUMBREL_DIR", std::nullopt);
  // The running program comes first, then the helpers in a fixed order. The second helper's path
  // points at nothing, so it is left out.
  EXPECT_EQ(own_program_paths(), (std::vector<fs::path>{exe, tmp.path / "gantrel"}));

  // Creating the file between two calls shows that existence is checked each time.
  touch(tmp.path / "missing-lumbrel");
  EXPECT_EQ(own_program_paths(),
            (std::vector<fs::path>{exe, tmp.path / "gantrel", tmp.path / "missing-lumbrel"}));

  // A folder is not a program.
  env.set("PELLORA_GANTREL_BIN", tmp.path.string());
  // gantrel still exists in the folder named by its folder variable but is missing here: the
  // program variable takes precedence even when its value is unusable, with no second try.
  EXPECT_EQ(own_program_paths(), (std::vector<fs::path>{exe, tmp.path / "missing-lumbrel"}));
}

}  // namespace
}  // namespace pellora::state
