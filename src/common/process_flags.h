#pragma once
// Flags that every part of one process reads: whether it is the background host, and whether crash
// reports are sent.

#include <optional>
#include <string>
#include <string_view>

namespace pellora::state {

// The headless flag: true in the background host. It is written once; later writes are ignored.
// Returns the value that is stored after the call (the earlier one when it was already set).
bool headless_flag_init(bool value);

// The stored headless flag; an unset flag reads as false.
bool headless_flag();

// Whether the headless flag has been written.
bool headless_flag_is_set();

// The crash-report flag: whether crash reports are sent. The keeper sets it at entry, the background
// host from its settings; off until then.
void crash_reports_flag_set(bool on);
bool crash_reports_flag();

// Remembers the account the crash reporter names. Returns true when the reporter's user changed
// (the new value differs from the stored one), false when it was the same. The reporter itself does
// nothing yet.
bool crash_reports_set_user(const std::optional<std::string>& account_id);

// Whether a command-line argument is the "-Embedding" start flag, with A-Z folded to a-z.
bool is_embedding_arg(std::string_view arg);

}  // namespace pellora::state
