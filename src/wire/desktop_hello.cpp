/*
 * Parses a desktop app's hello and works out the host's answer to it. The two functions share no
 * state: the verdict takes a hello that has already been read.
 */
#include "wire/desktop_hello.h"

#include <unistd.h>

#include <fmt/format.h>

namespace pellora::wire {

Welcome desktop_welcome_new(const Hello& hello, bool another_client_linked,
                            const BuildId& host_build, bool crash_reports) {
  // Stays empty for an accepted hello; the branches below exclude one another, so there is at most
  // one refusal.
  std::optional<Refusal> refusal;
  // A hello without an identifier passes this test and goes on to the build comparison.
  if (hello.identifier && *hello.identifier != kDesktopIdentifier) {
    refusal = Refusal{Refusal::WrongInstance{}};
  } else if (hello.build == host_build) {
    if (another_client_linked) refusal = Refusal{Refusal::Busy{}};
  } else {
    // Reported even while another client is linked. The flag is true only for Newer; any other
    // order gives false.
    refusal = Refusal{Refusal::BuildMismatch{
        build_id_compare(host_build, hello.build) == BuildOrder::Newer}};
  }
  Welcome welcome;
  welcome.protocol = kDesktopProtocol;
  welcome.build = host_build;
  welcome.pid = static_cast<std::uint32_t>(::getpid());
  welcome.identifier = std::string(kDesktopIdentifier);
  welcome.accepted = !refusal.has_value();
  welcome.refusal = std::move(refusal);
  welcome.crash_reports = crash_reports;
  return welcome;
}

Expected<Hello> hello_from_json(std::string_view text) {
  auto doc = strict_json::parse(text);
  if (!doc) return unexpected(std::move(doc).error());
  const strict_json::Value root = doc->root();
  auto tag = strict_json::read_tag(root, "t");
  if (!tag) return unexpected(std::move(tag).error());
  // Tested before the fields are read, so another message is named by its tag instead of failing
  // on a field.
  if (*tag != "hello") return unexpected(fmt::format("a \"{}\" message is not a hello", *tag));
  Hello hello;
  if (auto st = read_json(root, hello); !st) {
    return unexpected(fmt::format("a \"hello\" message: {}", st.error()));
  }
  return hello;
}

}  // namespace pellora::wire
