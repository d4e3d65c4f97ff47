// The host's verdict on a desktop app's hello, and the Welcome it writes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "wire/desktop_hello.h"

namespace pellora::wire {
namespace {

// The host's own build in these tests. The hellos below keep it or change one half of it, so each
// verdict can be traced to the version or to the stamp.
const BuildId kHost{"0.4.4", "65a1b2c3-00b4e000"};

// A hello with just the fields that the verdicts here turn on, plus a fixed pid; the rest keep
// their defaults.
Hello hello_of(BuildId build, std::optional<std::string> identifier) {
  Hello hello;
  hello.build = std::move(build);
  hello.pid = 9;
  hello.identifier = std::move(identifier);
  return hello;
}

TEST(DesktopWelcome, VerdictTable) {
  // An empty `refusal` means that the app is accepted.
  struct Case {
    const char* what;
    Hello hello;
    bool another_client_linked;
    std::optional<Refusal> refusal;
  };
  const std::string id(kDesktopIdentifier);
  // A wrong identifier and a build mismatch both come before busy: the undecided case has another
  // client linked and is still refused for its build. A missing identifier is not a wrong one. The
  // flag in BuildMismatch says that the host is newer: the app stamp 65a1b2c2 is one below the
  // host's 65a1b2c3, so it is true there, and it is false when the app is newer or the order is
  // undecided.
  const std::vector<Case> cases = {
      {"same build", hello_of(kHost, id), false, std::nullopt},
      {"same build, another client linked", hello_of(kHost, id), true, Refusal{Refusal::Busy{}}},
      {"another identifier, same build", hello_of(kHost, "com.other.app"), false,
       Refusal{Refusal::WrongInstance{}}},
      {"another identifier wins over busy", hello_of(kHost, "com.pellora"), true,
       Refusal{Refusal::WrongInstance{}}},
      {"no identifier, same build", hello_of(kHost, std::nullopt), false, std::nullopt},
      {"no identifier, older app", hello_of({"0.4.3", kHost.stamp}, std::nullopt), false,
       Refusal{Refusal::BuildMismatch{true}}},
      {"newer app", hello_of({"0.5.0", kHost.stamp}, id), false, Refusal{Refusal::BuildMismatch{false}}},
      {"older app stamp", hello_of({"0.4.4", "65a1b2c2-00b4e000"}, id), false,
       Refusal{Refusal::BuildMismatch{true}}},
      {"undecided stamps", hello_of({"0.4.4", "not-a-stamp"}, id), true,
       Refusal{Refusal::BuildMismatch{false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The host build and the crash report setting are passed in and must come back unchanged in
    // the welcome, whatever the verdict.
    const Welcome w = desktop_welcome_new(c.hello, c.another_client_linked, kHost, true);
    EXPECT_EQ(w.protocol, 1u);
    EXPECT_EQ(w.build, kHost);
    // The welcome carries the pid of the process that builds it, which here is the test itself,
    // not the pid from the hello.
    EXPECT_EQ(w.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(w.identifier, std::string(kDesktopIdentifier));
    EXPECT_EQ(w.refusal, c.refusal);
    // `accepted` and `refusal` must never disagree: each welcome has either no refusal or accepted
    // set to false.
    EXPECT_EQ(w.accepted, !c.refusal.has_value());
    EXPECT_TRUE(w.crash_reports);
  }
}

TEST(DesktopWelcome, MatchesItsGolden) {
  Welcome w = desktop_welcome_new(hello_of({"0.4.3", "0-0"}, std::nullopt), false, kHost, false);
  // The real pid changes from run to run, so it is replaced before the text is compared.
  w.pid = 4242;
  EXPECT_EQ(
      to_json_text(w),
      R"({"t":"welcome","protocol":1,"build":{"version":"0.4.4","stamp":"65a1b2c3-00b4e000"},"pid":4242,"identifier":"com.pellora.desktop","accepted":false,"refusal":{"kind":"buildMismatch","hostNewer":true},"crashReports":false})");

  // An accepted app still gets the refusal key, written as null, so both kinds of welcome have the
  // same keys in the same order.
  w = desktop_welcome_new(hello_of(kHost, std::string(kDesktopIdentifier)), false, kHost, true);
  w.pid = 1;
  EXPECT_EQ(
      to_json_text(w),
      R"({"t":"welcome","protocol":1,"build":{"version":"0.4.4","stamp":"65a1b2c3-00b4e000"},"pid":1,"identifier":"com.pellora.desktop","accepted":true,"refusal":null,"crashReports":true})");
}

// The kind is written ahead of any other key. Kinds without data have no further key, while a
// WrongSession without a session number keeps its key and writes null.
TEST(DesktopWelcome, RefusalsWriteTheirKindFirst) {
  EXPECT_EQ(to_json_text(Refusal{Refusal::BuildMismatch{false}}),
            R"({"kind":"buildMismatch","hostNewer":false})");
  EXPECT_EQ(to_json_text(Refusal{Refusal::WrongSession{3}}),
            R"({"kind":"wrongSession","hostSession":3})");
  EXPECT_EQ(to_json_text(Refusal{Refusal::WrongSession{}}),
            R"({"kind":"wrongSession","hostSession":null})");
  EXPECT_EQ(to_json_text(Refusal{Refusal::WrongInstance{}}), R"({"kind":"wrongInstance"})");
  EXPECT_EQ(to_json_text(Refusal{Refusal::Busy{}}), R"({"kind":"busy"})");
  EXPECT_EQ(to_json_text(Refusal{Refusal::Unknown{}}), R"({"kind":"unknown"})");
}

// The tag comes after the windows here, and the build holds a key that it does not know, so
// neither order nor extra keys may matter. The window gives no value for its last field, which
// reads as empty.
TEST(DesktopHello, ReadsEveryFieldAndSkipsUnknownKeys) {
  auto hello = hello_from_json(
      R"({"windows":[{"label":"main","focused":true}],"t":"hello","protocol":1,"pid":9,"sessionId":null,"identifier":"com.pellora.desktop","reason":"launch","build":{"version":"0.4.4","stamp":"65a1b2c3-00b4e000","x":1},"focusSession":null,"reopen":[]})");
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->build, kHost);
  EXPECT_EQ(hello->identifier, std::string(kDesktopIdentifier));
  EXPECT_EQ(hello->pid, 9u);
  EXPECT_EQ(hello->reason, "launch");
  ASSERT_EQ(hello->windows.size(), 1u);
  EXPECT_EQ(hello->windows[0], (ClientWindow{"main", true, std::nullopt}));

  // A hello without windows or a reason is still readable, and an identifier of null reads the
  // same as none at all, which the verdict accepts.
  auto bare = hello_from_json(
      R"({"t":"hello","protocol":1,"pid":2,"build":{"version":"1","stamp":"0-0"},"identifier":null})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->identifier);

  for (const char* bad : {
           R"({"t":"hello"})",
           R"({"t":"hello","build":{"version":"1"}})",
           R"({"t":"hello","build":{"version":"1","stamp":"0-0"},"identifier":7})",
           R"({"t":"hello","build":{"version":"1","stamp":"0-0"},"build":{"version":"1","stamp":"0-0"}})",
           R"({"t":"goodbye","reason":"quit"})",
           R"({"build":{"version":"1","stamp":"0-0"}})",
           R"({"t":"hello","build":{"version":"1","stamp":"0-0"}} trailing)",
       }) {
    EXPECT_FALSE(hello_from_json(bad)) << bad;
  }
  // The UI pipe's depth limit: 127 levels, the message object being the first.
  const std::string at_limit = R"({"t":"hello","protocol":1,"pid":2,"build":{"version":"1","stamp":"0-0"},"x":)" +
                               std::string(126, '[') + std::string(126, ']') + "}";
  // One array more than the text above: 127 arrays inside the message object make 128 levels.
  const std::string past_limit = R"({"t":"hello","protocol":1,"pid":2,"build":{"version":"1","stamp":"0-0"},"x":)" +
                                 std::string(127, '[') + std::string(127, ']') + "}";
  // Both texts have the same readable fields as the short hello above, so the depth alone decides.
  // It counts even though x is an unknown key whose value is skipped.
  EXPECT_TRUE(hello_from_json(at_limit));
  EXPECT_FALSE(hello_from_json(past_limit));
}

}  // namespace
}  // namespace pellora::wire
