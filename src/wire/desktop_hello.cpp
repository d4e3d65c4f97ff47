#include "wire/desktop_hello.h"

#include <unistd.h>

#include <fmt/format.h>

namespace pellora::wire {

Welcome desktop_welcome_new(const Hello& hello, bool another_client_linked,
                            const BuildId& host_build, bool crash_reports) {
  std::optional<Refusal> refusal;
  if (hello.identifier && *hello.identifier != kDesktopIdentifier) {
    refusal = Refusal{Refusal::WrongInstance{}};
  } else if (hello.build == host_build) {
    if (another_client_linked) refusal = Refusal{Refusal::Busy{}};
  } else {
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

Status<> read_json(strict_json::Value v, Hello& out) {
  return strict_json::read_fields(v, {strict_json::required("build", out.build),
                                      strict_json::optional("identifier", out.identifier)});
}

Expected<Hello> hello_from_json(std::string_view text) {
  auto doc = strict_json::parse(text);
  if (!doc) return unexpected(std::move(doc).error());
  const strict_json::Value root = doc->root();
  auto tag = strict_json::read_tag(root, "t");
  if (!tag) return unexpected(std::move(tag).error());
  if (*tag != "hello") return unexpected(fmt::format("a \"{}\" message is not a hello", *tag));
  Hello hello;
  if (auto st = read_json(root, hello); !st) {
    return unexpected(fmt::format("a \"hello\" message: {}", st.error()));
  }
  return hello;
}

void write_json(JsonWriter& w, const Refusal& v) {
  w.begin_object();
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Refusal::BuildMismatch>) {
          w.field("kind", "buildMismatch").field("hostNewer", r.host_newer);
        } else if constexpr (std::is_same_v<R, Refusal::WrongSession>) {
          w.field("kind", "wrongSession").field("hostSession", r.host_session);
        } else if constexpr (std::is_same_v<R, Refusal::WrongInstance>) {
          w.field("kind", "wrongInstance");
        } else if constexpr (std::is_same_v<R, Refusal::Busy>) {
          w.field("kind", "busy");
        } else {
          w.field("kind", "unknown");
        }
      },
      v.reason);
  w.end_object();
}

void write_fields(JsonWriter& w, const Welcome& v) {
  w.field("protocol", v.protocol)
      .field("build", v.build)
      .field("pid", v.pid)
      .field("identifier", v.identifier)
      .field("accepted", v.accepted)
      .field("refusal", v.refusal)
      .field("crashReports", v.crash_reports);
}

void write_json(JsonWriter& w, const Welcome& v) {
  w.begin_object().field("t", "welcome");
  write_fields(w, v);
  w.end_object();
}

}  // namespace pellora::wire
