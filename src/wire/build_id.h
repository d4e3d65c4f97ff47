#pragma once
// The identity of one build of the program, compared between the desktop app and the host.

#include <string>
#include <string_view>

#include "platform/expected.h"
#include "wire/json_writer.h"
#include "wire/strict_json.h"

namespace pellora::wire {

struct BuildId {
  std::string version;  // dot-separated numbers from the build configuration
  std::string stamp;    // "mmmmmmmm-ssssssss" (time stamp and size of the executable), or "0-0"

  bool operator==(const BuildId&) const = default;
};

enum class BuildOrder { Newer, Older, Undecided };

// This build: the given version text and the running executable's stamp.
BuildId build_id_current(std::string_view version);

// Whether the first build is newer or older than the second. The versions' leading numbers decide
// first; equal numbers leave it to the time-stamp half of the stamps; identical builds, and stamps
// that do not parse, are Undecided.
BuildOrder build_id_compare(const BuildId& first, const BuildId& second);

// {"version":...,"stamp":...}; both keys are required when read, unknown keys are ignored.
void write_json(JsonWriter& w, const BuildId& v);
Status<> read_json(strict_json::Value v, BuildId& out);

}  // namespace pellora::wire
