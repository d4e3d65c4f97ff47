#pragma once
// A keeper session's life: starting a command in a console or taking over a handed console, the
// three threads that move its output, exit and input, and ending every session at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keeper/keeper_state.h"
#include "platform/expected.h"
#include "platform/pty.h"
#include "platform/unique_fd.h"
#include "wire/control.h"

namespace pellora::keeper {

// Waits, as long as it takes, for a session's process to end: its exit code.
using KeeperExitWaiter = std::function<std::uint32_t()>;

// Adds a session for a console under `id` and starts its threads: the console's master, the
// process's pid when known, the kill handle (the process's pidfd) and the wait for its exit code.
// A session already under that id is replaced and released at once, without an exit notice.
Status<> keeper_session_create(const std::shared_ptr<KeeperState>& state, const std::string& id,
                               platform::PtyMaster master, std::optional<std::uint32_t> pid,
                               platform::PtyProcess kill_handle, KeeperExitWaiter wait_exit,
                               std::uint16_t cols, std::uint16_t rows, std::string meta);

// Makes a session of a console that another process started and the host handed over: its master,
// the program's pidfd and, when given, the conversation on which the program's starter reports its
// exit code (else the code is 0 once the pidfd fires). Every descriptor is closed on failure.
Expected<std::optional<std::uint32_t>> keeper_adopt_console(const std::shared_ptr<KeeperState>& state,
                                             const std::string& id, platform::UniqueFd master,
                                             platform::UniqueFd pidfd,
                                             platform::UniqueFd conversation, std::uint16_t cols,
                                             std::uint16_t rows, std::string meta);

// Starts the command of a spawn message on its own thread and answers spawned on `queue`.
void keeper_spawn_start(const std::shared_ptr<KeeperState>& state,
                        std::shared_ptr<OutgoingQueue> queue, wire::Control::Spawn spawn);

// Ends every session's process and then the keeper, with exit code 0.
[[noreturn]] void keeper_end_all_and_exit(KeeperState& state, std::string_view reason);

}  // namespace pellora::keeper
