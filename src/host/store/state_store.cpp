/*
 * Loads and saves the state file, keeping secrets plain in memory and sealed on disk. Loading
 * reads and parses the file, opens its secrets, takes over a separate geometry file, repairs the
 * projects and saves the result at once. Saving seals a copy of the state, optionally parses the
 * text back, and writes it durably. The two directions share store.unopened: loading fills it with
 * sealed texts that would not open, saving writes them back and afterwards drops those that were
 * replaced. The window placement functions at the end read the files directly, without a store or
 * its secrets.
 */
#include "host/store/state_store.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/debug_log.h"
#include "common/folders.h"
#include "host/runtime/host_facts.h"
#include "common/paths.h"
#include "host/runtime/rt_helpers.h"
#include "host/records/text_trim.h"
#include "common/utf8_lossy.h"

namespace pellora::state {

namespace {

namespace fs = std::filesystem;

#ifdef NDEBUG
// The default for the read-back check in store_serialize_state: off in builds with NDEBUG, on in
// others, and changeable at run time by store_set_save_check. The flag guards no other data, so
// relaxed access is enough.
std::atomic<bool> g_check_saves{false};
#else
std::atomic<bool> g_check_saves{true};
#endif

std::int64_t now_by(std::int64_t (*now_ms)()) { return now_ms != nullptr ? now_ms() : clock_unix_ms(); }

// Opens one stored secret in place. A value that does not open is unset, its sealed text goes to
// `keep` (so that saves write it back), and a line names where it was (never the value).
void open_secret(SecretSealer& sealer, std::optional<std::string>& value, std::string_view where,
                 std::optional<std::string>& keep) {
  // A value that stands unsealed in the file is taken as it is; the next save seals it.
  if (!value || !is_sealed(*value)) return;
  auto plain = sealer.unseal(*value);
  if (plain) {
    value = std::move(*plain);
    return;
  }
  // A moved-from optional still counts as holding a value, so the reset below is what makes the
  // secret unset.
  keep = std::move(value);
  value.reset();
  debug_log_echo("store", fmt::format("the stored {} does not open ({}); it is left unset and kept in the file "
                                      "until a new value replaces it",
                                      where, plain.error()));
}

void open_secrets(SecretSealer& sealer, StoredState& state, UnopenedSecrets& unopened) {
  open_secret(sealer, state.network.host_secret, "network.hostSecret", unopened.host_secret);
  if (state.network.custom_relays) {
    open_secret(sealer, state.network.custom_relays->token, "network.customRelays.token", unopened.relay_token);
  }
  for (auto& device : state.devices) {
    // Texts are kept by device id and not by position, so they still find their device when the
    // list changes order or other devices are removed.
    std::optional<std::string> kept;
    open_secret(sealer, device.push_grant, fmt::format("pushGrant of device {}", device.entry.id), kept);
    if (kept) unopened.push_grants[device.entry.id] = std::move(*kept);
  }
}

// The unopened sealed texts in the places where the state holds no value.
void put_back_unopened(StoredState& state, const UnopenedSecrets& unopened) {
  // Only an empty place is filled, so a secret set since loading wins over the old sealed text.
  if (!state.network.host_secret && unopened.host_secret) state.network.host_secret = unopened.host_secret;
  // Without custom relays there is no record to hold a token, and the kept text is not written.
  if (state.network.custom_relays && !state.network.custom_relays->token && unopened.relay_token) {
    state.network.custom_relays->token = unopened.relay_token;
  }
  for (auto& device : state.devices) {
    if (device.push_grant) continue;
    if (auto it = unopened.push_grants.find(device.entry.id); it != unopened.push_grants.end()) {
      device.push_grant = it->second;
    }
  }
}

// Forgets the unopened texts that a value (or the lack of a place for them) replaced.
void forget_replaced(const StoredState& state, UnopenedSecrets& unopened) {
  // Mirrors put_back_unopened: what that function would no longer write is dropped here. If device
  // D has a kept text, it stays while D is listed without a grant, and goes once D gets a grant or
  // leaves the list.
  if (state.network.host_secret) unopened.host_secret.reset();
  if (!state.network.custom_relays || state.network.custom_relays->token) unopened.relay_token.reset();
  std::map<std::string, std::string> still;
  for (const auto& device : state.devices) {
    if (device.push_grant) continue;
    if (auto it = unopened.push_grants.find(device.entry.id); it != unopened.push_grants.end()) {
      still.insert(*it);
    }
  }
  unopened.push_grants = std::move(still);
}

Status<> seal_secret(SecretSealer& sealer, std::optional<std::string>& value, std::string_view where) {
  // An absent secret counts as success, so callers can pass each optional without testing it
  // first. Otherwise the value is overwritten with its sealed form, which is why the caller works
  // on a copy of the state.
  if (!value) return Ok{};
  auto sealed = sealer.seal(*value);
  if (!sealed) return unexpected(fmt::format("could not seal the {}: {}", where, sealed.error()));
  value = std::move(*sealed);
  return Ok{};
}

std::string resolved_folder(const std::string& path) {
  char buf[PATH_MAX];
  // realpath follows symbolic links and fails for a folder that does not exist. The path then
  // stays as stored, so a project whose folder is missing for now is not lost.
  if (path.empty() || ::realpath(path.c_str(), buf) == nullptr) return path;
  return stream::utf8_decode_lossy(std::string_view(buf));  // names that are not UTF-8 get U+FFFD
}

// The starting point when no state could be read. The random host id becomes lasting only through
// the save at the end of store_load_state.
StoredState new_state() {
  StoredState s;
  s.host.id = new_uuid_v4();
  s.host.name = host_computer_name();
  s.settings = settings_default();
  return s;
}

void repair_projects(StoredState& state) {
  // Paths are resolved before duplicates are sought, because two spellings may lead to one folder.
  // If "/w/link" points to "/w/app", projects saved under both now have the same path, and the
  // loop below keeps the first.
  for (auto& project : state.projects) project.path = resolved_folder(project.path);

  std::set<std::string> seen;
  std::vector<Project> kept;
  kept.reserve(state.projects.size());
  for (auto& project : state.projects) {
    if (seen.insert(folder_key(project.path, RootKey::slash)).second) kept.push_back(std::move(project));
  }
  state.projects = std::move(kept);

  // An empty order is filled with the ids in list order.
  if (state.project_order.empty()) {
    for (const auto& project : state.projects) state.project_order.push_back(project.id);
    return;
  }
  std::set<std::string> ordered(state.project_order.begin(), state.project_order.end());
  for (const auto& project : state.projects) {
    // The insert both tests and records the id. With the order b and the projects a, b, only a is
    // appended, giving b, a. Ids already in the order stay, even those of projects dropped above.
    if (ordered.insert(project.id).second) state.project_order.push_back(project.id);
  }
}

// Looks at one member of the root object and does not build a StoredState. A file whose other
// records would be refused can therefore still give a geometry, as long as its text parses.
std::optional<WindowGeometry> geometry_from_state_text(std::string_view text) {
  auto doc = parse_record_text(text);
  if (!doc) return std::nullopt;
  SourceScope scope(*doc, text);
  sj::Value root = doc->root();
  if (!root.is_object()) return std::nullopt;
  for (auto member : root.members()) {
    if (member.key != "windowGeometry") continue;
    WindowGeometry g;
    if (!sj::read_value(member.value, g)) return std::nullopt;
    return g;
  }
  return std::nullopt;
}

}  // namespace

Expected<std::optional<StoredState>> store_read_state(const fs::path& path, SecretSealer& sealer,
                                                      std::int64_t (*now_ms)(), UnopenedSecrets* unopened) {
  auto bytes = read_whole_file(path);
  // A failed read is an error and not an absent file: store_load_state then stops before it could
  // save defaults over a file it could not read.
  if (!bytes) return unexpected(std::move(bytes).error());
  if (!*bytes) return std::optional<StoredState>{};
  auto parsed = parse_stored_state(**bytes);
  if (!parsed) {
    // The copy must succeed before "no state" is returned, because store_load_state answers that
    // by saving a new state to the same path. If the copy fails, the error ends the load and the
    // file stays as it was.
    auto copy = keep_corrupt_copy(path, **bytes, parsed.error(), now_by(now_ms));
    if (!copy) return unexpected(std::move(copy).error());
    debug_log_echo("store", fmt::format("{} does not read ({}); starting from the defaults, the file is kept as {}",
                                        path.string(), parsed.error(), copy->string()));
    return std::optional<StoredState>{};
  }
  // A caller that passes no place for the unopened texts loses them, so it must not write the
  // state back to the file.
  UnopenedSecrets ignored;
  open_secrets(sealer, *parsed, unopened != nullptr ? *unopened : ignored);
  return std::optional<StoredState>(std::move(*parsed));
}

std::optional<fs::path> store_read_window_geometry(const fs::path& state_path, StoredState& state) {
  fs::path file = state_path.parent_path() / kWindowGeometryFileName;
  auto bytes = read_whole_file(file);
  if (!bytes || !*bytes) return std::nullopt;
  auto geometry = read_record_text<WindowGeometry>(**bytes);
  // No path is returned for a geometry that does not read, so store_load_state leaves that file in
  // place.
  if (!geometry) return std::nullopt;
  // The state's own geometry wins. The path is returned in either case, which lets the caller
  // remove the separate file.
  if (!state.window_geometry) state.window_geometry = *geometry;
  return file;
}

Expected<StateStore> store_load_state(const fs::path& path, const StoreOptions& options) {
  StateStore store;
  store.path = path;
  fs::path key_file;
  // With neither an option nor a local data folder the key path stays empty. Loading goes on, and
  // store_serialize_state refuses only when there is a secret to seal.
  if (options.key_file) {
    key_file = *options.key_file;
  } else if (auto local = profile_local_data_dir()) {
    key_file = *local / kSealKeyFileName;
  }
  store.sealer = std::make_shared<SecretSealer>(key_file);

  auto read = store_read_state(path, *store.sealer, options.now_ms, store.unopened.get());
  if (!read) return unexpected(std::move(read).error());
  store.state = *read ? std::move(**read) : new_state();

  auto geometry_file = store_read_window_geometry(path, store.state);

  std::string name = host_computer_name();
  // Only ASCII white space makes the computer's name blank here: a name of other white space
  // characters is still taken.
  if (!trim_white_space(name, WhiteSpace::ascii).empty()) store.state.host.name = std::move(name);

  repair_projects(store.state);

  // Saving at once makes a new host id, the repaired projects and the adopted geometry lasting
  // before the store is handed out.
  if (auto saved = store_save_state(store); !saved) return unexpected(std::move(saved).error());
  // Removed only after the save, since until then this file may hold the only copy of the
  // geometry. A failed removal is ignored: at the next load the geometry in the state takes
  // precedence.
  if (geometry_file) {
    std::error_code ec;
    fs::remove(*geometry_file, ec);
  }
  return store;
}

Expected<std::string> store_serialize_state(const StateStore& store) {
  // Sealing overwrites values in place, so it works on a copy and the store keeps its plain
  // secrets.
  StoredState sealed = store.state;
  // Looks for secrets first so that a state without them can be saved even when there is no key
  // folder.
  bool has_secret = sealed.network.host_secret.has_value() ||
                    (sealed.network.custom_relays && sealed.network.custom_relays->token.has_value());
  for (const auto& d : sealed.devices) has_secret = has_secret || d.push_grant.has_value();
  if (has_secret) {
    if (!store.sealer || store.sealer->key_file().empty()) {
      return unexpected(std::string("could not seal the secrets of the state: there is no folder for its key"));
    }
    SecretSealer& sealer = *store.sealer;
    if (auto st = seal_secret(sealer, sealed.network.host_secret, "host secret"); !st) return unexpected(st.error());
    if (sealed.network.custom_relays) {
      if (auto st = seal_secret(sealer, sealed.network.custom_relays->token, "relay token"); !st) {
        return unexpected(st.error());
      }
    }
    for (auto& d : sealed.devices) {
      if (auto st = seal_secret(sealer, d.push_grant, "push grant"); !st) return unexpected(st.error());
    }
  }
  // Sealed texts that did not open go back as they were read: they are already sealed.
  if (store.unopened) put_back_unopened(sealed, *store.unopened);
  auto text = serialize_stored_state(sealed);
  if (!text) return text;
  // The writer never writes what its reader refuses.
  if (g_check_saves.load(std::memory_order_relaxed)) {
    // Checks only that the text parses, not that it equals the state. A failure here returns
    // before durable_write, so the previous file stays.
    if (auto back = parse_stored_state(*text); !back) {
      return unexpected(fmt::format("the state would not read back ({}); it was not written", back.error()));
    }
  }
  return text;
}

void store_set_save_check(bool on) { g_check_saves.store(on, std::memory_order_relaxed); }

Status<> store_save_state(const StateStore& store) {
  auto text = store_serialize_state(store);
  if (!text) return unexpected(std::move(text).error());
  auto written = durable_write(store.path, *text, 0600);
  // Only a successful write may forget the replaced texts; after a failed one the old file still
  // stands and the next save may need them. The store is const, but `unopened` is reached through
  // a pointer and does change.
  if (written && store.unopened) forget_replaced(store.state, *store.unopened);
  return written;
}

WindowPlacement read_window_geometry_for_app(const std::optional<fs::path>& folder, bool allow_maximized) {
  WindowPlacement placement;
  if (!folder) return placement;
  std::optional<WindowGeometry> geometry;
  // The state file is asked first. If it is absent, does not parse or has no usable geometry, the
  // separate file is tried, and failing both the default placement is returned.
  if (auto bytes = read_whole_file(*folder / kStateFileName); bytes && *bytes) {
    geometry = geometry_from_state_text(**bytes);
  }
  if (!geometry) {
    if (auto bytes = read_whole_file(*folder / kWindowGeometryFileName); bytes && *bytes) {
      if (auto g = read_record_text<WindowGeometry>(**bytes)) geometry = *g;
    }
  }
  if (!geometry) return placement;
  placement.position = std::make_pair(geometry->x, geometry->y);
  // A stored size of 500 by 900 becomes 680 by 900; the position is passed on as stored.
  placement.width = geometry->width >= 680 ? geometry->width : 680;  // NaN gives the minimum too
  placement.height = geometry->height >= 560 ? geometry->height : 560;
  placement.maximized = allow_maximized && geometry->maximized;
  return placement;
}

WindowPlacement read_window_geometry_for_app(bool allow_maximized) {
  return read_window_geometry_for_app(app_data_dir(), allow_maximized);
}

}  // namespace pellora::state
