#pragma once
// The state file "pellora.json": loading it at start (defaults, the corrupt copy, the one-time merge
// of "window-geometry.json", host name and project folder repair) and rewriting it whole, durably
// and atomically, after every change.
//
// Secret values (hostSecret, the customRelays token, every device's pushGrant) are sealed on disk
// and plain in memory. A value found plain in the file is sealed at the next save; a sealed value
// that does not open (another key, an unreadable key, a damaged value) is unset in memory, with a
// "store" log line naming the field, and its sealed text is written back by every save until a new
// value replaces it, so that it is never lost while the right key may still come back.
//
// The caller holds the "desktop state" lock around every change and its save.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host/durable/secret_seal.h"
#include "host/store/state_file.h"
#include "platform/expected.h"

namespace pellora::state {

inline constexpr const char* kStateFileName = "pellora.json";
inline constexpr const char* kWindowGeometryFileName = "window-geometry.json";

// Where a store finds its key and its time; the defaults serve the host.
struct StoreOptions {
  // The key file of the sealer; none: "state.key" in the local data folder (no such folder: sealing
  // fails, and so does the save of a state holding a secret).
  std::optional<std::filesystem::path> key_file;
  // Unix milliseconds for the name of a corrupt copy; null: the system clock.
  std::int64_t (*now_ms)() = nullptr;
};

// The sealed texts read from the file that did not open, as they were read. Each stays until a
// save finds a value set in its place (or its device or relay setting gone).
struct UnopenedSecrets {
  std::optional<std::string> host_secret;
  std::optional<std::string> relay_token;
  std::map<std::string, std::string> push_grants;  // by device id
};

struct StateStore {
  std::filesystem::path path;
  StoredState state;
  std::shared_ptr<SecretSealer> sealer;  // shared by the copies of a store; never null after a load
  // Shared by the copies of a store; changed only by a save, under the same lock as the state.
  std::shared_ptr<UnopenedSecrets> unopened = std::make_shared<UnopenedSecrets>();
};

// Loads the file at `path` (see the header comment) and ends with a save. Fails without touching
// the file when it exists but cannot be read ("could not read {path}: {error}; it is left as it
// is"), when a file that does not parse cannot be kept as its corrupt copy, or when the closing save
// fails (then "window-geometry.json" stays).
Expected<StateStore> store_load_state(const std::filesystem::path& path, const StoreOptions& options = {});

// Seals the secrets, serialises the state and writes it durably over the store's path. Changes
// nothing in the state; after a write it forgets the unopened sealed texts that a value now
// replaces. A seal or serialisation failure writes nothing.
Status<> store_save_state(const StateStore& store);

// Whether every save first reads its text back with the strict reader and refuses to write what
// does not read ("the state would not read back (...); it was not written"). On by default in
// builds without NDEBUG; tests turn it on.
void store_set_save_check(bool on);

// The text a save would write (secrets sealed); what store_save_state writes.
Expected<std::string> store_serialize_state(const StateStore& store);

// Reads and parses the file: nothing when it does not exist; a parse failure keeps the corrupt copy,
// logs under "store" and gives nothing; a read failure or a copy that cannot be kept is an error.
// Sealed values come back opened, or unset with their sealed text in `unopened` when given.
Expected<std::optional<StoredState>> store_read_state(const std::filesystem::path& path, SecretSealer& sealer,
                                                      std::int64_t (*now_ms)() = nullptr,
                                                      UnopenedSecrets* unopened = nullptr);

// Merges "window-geometry.json" beside the state file into `state` when the state has none; returns
// that file's path when it read and parsed (the caller removes it after a successful save).
std::optional<std::filesystem::path> store_read_window_geometry(const std::filesystem::path& state_path,
                                                                StoredState& state);

// The first window's placement for the desktop app.
struct WindowPlacement {
  std::optional<std::pair<double, double>> position;  // none: the window system places it
  double width = 1320;
  double height = 820;
  bool maximized = false;
  bool operator==(const WindowPlacement&) const = default;
};
// From the state file in the app data folder, else from "window-geometry.json" there, else the
// default placement. Never fails, logs nothing, writes nothing.
WindowPlacement read_window_geometry_for_app(bool allow_maximized);
// The same from a given folder (none: the default placement).
WindowPlacement read_window_geometry_for_app(const std::optional<std::filesystem::path>& folder,
                                             bool allow_maximized);

}  // namespace pellora::state
