/*
 * Turns the text of one device message into a change of stored state, a reply, or a call into the
 * dispatch. handle_remote_message parses the text and picks a handler by message type. The
 * handlers for a device already known read its id from the connection's registry entry, which
 * on_pair and on_auth fill in through remote_client_set_device, so those two come first on a
 * connection. Handlers that change the stored state do so under the "desktop state" lock and save
 * there; gate file rewrites and desktop broadcasts follow once that lock is released. Refused pair
 * messages are counted on the registry entry, so the count lasts as long as the connection.
 */
#include "host/devices/device_intake.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/core/host_slots.h"
#include "host/devices/device_dispatch.h"
#include "host/devices/device_registry.h"
#include "host/model/viewer.h"
#include "host/records/host_helpers.h"
#include "host/records/text_trim.h"
#include "host/remote/client_message.h"
#include "host/remote/device_key.h"
#include "host/remote/remote_clients.h"
#include "host/remote/server_message.h"
#include "host/store/save_rollback.h"
#include "host/store/state_store.h"

namespace pellora::devices {

using host::HostCore;
using host::NamedGuard;
namespace r = remote;

namespace {

void send(HostCore& core, const std::string& client_id, r::ServerMessage message) {
  r::send_to_remote_client(core, client_id, message);
}

// Returns nothing, so that a handler can refuse and leave in one statement, "return refuse(...)".
// The request id is empty only when the text could not be parsed or the message carries none.
void refuse(HostCore& core, const std::string& client_id, std::optional<std::string> request_id,
            std::string code, std::string message) {
  send(core, client_id,
       r::ErrorReply{std::move(request_id), std::move(code), std::move(message), std::nullopt});
}

// The account text a device reports: trimmed, kept when 1 to 128 bytes long.
std::optional<std::string> account_of(const std::optional<std::string>& account) {
  if (!account) return std::nullopt;
  // Trimming comes before the length check, so 130 bytes with two spaces around them count as 128
  // and are kept. A longer text is dropped whole, not cut, and the caller then goes on as if no
  // account had been reported.
  const std::string_view trimmed = state::trim_white_space(*account, state::WhiteSpace::unicode);
  if (trimmed.empty() || trimmed.size() > 128) return std::nullopt;
  return std::string(trimmed);
}

// Each caller in this file has released "desktop state" before it calls this, so the write does
// not run under that lock.
void gate_files_rewrite(HostCore& core) {
  ++core.devices.gate_access_file_writes;
  core.devices.gate_write_access_files(core);
}

// Records the account a device reported on its stored row; saved only on a change.
void save_device_account(HostCore& core, const std::string& device_id,
                         const std::optional<std::string>& account) {
  // An absent account leaves the stored one in place: a device that reports none, or a blank one,
  // does not erase what it reported earlier.
  if (!account) return;
  NamedGuard guard(core.desktop_state_lock);
  auto& store = core.desktop_state.store;
  for (auto& device : store.state.devices) {
    // An equal account is skipped like a foreign row, so repeated reports of the same account cost
    // no write to the file.
    if (device.entry.id != device_id || device.account == account) continue;
    (void)state::save_or_roll_back(std::tie(device.account), [&] {
      // Only this field is tied for the rollback. If the save fails, the old account returns and
      // the caller is not told, so pairing or authentication goes on regardless.
      device.account = account;
      return state::store_save_state(store);
    });
    return;
  }
}

// The device id of an authenticated connection.
std::optional<std::string> authenticated_device(HostCore& core, const std::string& client_id) {
  // Empty both for a client that has left the registry and for one that has not paired or
  // authenticated yet; callers refuse the two alike. The id is copied out, so it stays usable
  // after the lock is released.
  NamedGuard guard(core.remote_clients_lock);
  auto it = core.remote_clients.by_client_id.find(client_id);
  if (it == core.remote_clients.by_client_id.end()) return std::nullopt;
  return it->second.device_id;
}

using TokenDigest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

TokenDigest token_digest(std::string_view token) {
  // SHA-256 yields 32 bytes for a token of any length. CRYPTO_memcmp takes a single length for
  // both sides, so comparing raw tokens of 10 and 40 bytes would first need a length test.
  TokenDigest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return digest;
}

// The grant the token names. Every grant is compared, each through a digest of equal length and a
// comparison that does not stop at the first difference, so the time taken does not tell how much
// of a guessed token was right.
std::map<std::string, std::int64_t>::iterator find_grant(std::map<std::string, std::int64_t>& grants,
                                                         std::string_view token) {
  const TokenDigest wanted = token_digest(token);
  auto found = grants.end();
  for (auto it = grants.begin(); it != grants.end(); ++it) {
    const TokenDigest digest = token_digest(it->first);
    if (CRYPTO_memcmp(digest.data(), wanted.data(), digest.size()) == 0) found = it;
  }
  return found;
}

// Counts a refused pair message; at the third the connection is asked to close (what is queued,
// the refusal included, goes first).
void note_pair_failure(HostCore& core, const std::string& client_id) {
  // The callback is copied under the lock and called after it is released, so closing the
  // connection does not run while this function holds the registry.
  std::function<void()> close;
  {
    NamedGuard guard(core.remote_clients_lock);
    auto it = core.remote_clients.by_client_id.find(client_id);
    if (it == core.remote_clients.by_client_id.end()) return;
    // Equality, not "at least", makes the close happen once: the counts 1 and 2 leave it empty, 3
    // fetches it, and a higher count would not fetch it again. The count is never reset here, so a
    // later success does not forgive earlier refusals.
    if (++it->second.pair_failures == kPairFailuresMax) close = it->second.close;
  }
  if (close) {
    state::debug_log_echo("remote", fmt::format("client {} refused {} pairings; closing", client_id,
                                                kPairFailuresMax));
    close();
  }
}

bool pairing_spent(HostCore& core, const std::string& client_id) {
  // A client no longer in the registry is reported as not spent. The count is read afresh for each
  // pair message, because the connection may still deliver messages after it was asked to close.
  NamedGuard guard(core.remote_clients_lock);
  auto it = core.remote_clients.by_client_id.find(client_id);
  return it != core.remote_clients.by_client_id.end() && it->second.pair_failures >= kPairFailuresMax;
}

// True when the device paired; every refusal has been answered.
bool on_pair(HostCore& core, const std::string& client_id, const r::Pair& m) {
  // The key comes from the connection's identity, not from the message, so a device cannot pair
  // with a key it merely names.
  const auto identity = r::remote_client_identity(core, client_id);
  if (!identity) {
    refuse(core, client_id, m.request_id, "PAIRING_DENIED", kPairingUnverified);
    return false;
  }
  auto key = r::device_key_parse(identity->public_key);
  // The fingerprint is computed again from the public key and must match the identity's. Later
  // authentications look a device up by that fingerprint, so a row whose key and fingerprint
  // differed would admit one key while storing another.
  if (!key || key->fingerprint != identity->key) {
    refuse(core, client_id, m.request_id, "PAIRING_DENIED", kPairingUnverified);
    return false;
  }
  // Checked before the grant is looked up, so a pairing refused for its id leaves the grant
  // unspent and the same token can be sent again with a valid id. The refusal still counts towards
  // the limit.
  if (!device_id_valid(m.device.id)) {
    refuse(core, client_id, m.request_id, "PAIRING_DENIED", kBadDeviceId);
    return false;
  }
  const std::optional<std::string> account = account_of(m.account);
  // A false result ends the pairing before the grant is touched, and it counts as a refused pair
  // message like the other early returns.
  if (!core.devices.account_hold_check_device(core, client_id, m.request_id, m.device.id, account,
                                              false)) {
    return false;
  }
  bool stored = false;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& ds = core.desktop_state;
    auto grant = find_grant(ds.pairing_grants, m.token);
    const bool known = grant != ds.pairing_grants.end();
    const std::int64_t now = core.clock();
    // The grant's value is the last millisecond at which it holds: with 5000 stored, a message at
    // 5000 pairs and one at 5001 does not. This is worked out before the erase below, which
    // invalidates the iterator.
    const bool valid = known && grant->second >= now;
    if (known) ds.pairing_grants.erase(grant);  // spent whatever follows
    if (valid) {
      auto& st = ds.store.state;
      state::StoredDevice row;
      row.entry.id = m.device.id;
      row.entry.name = m.device.name;
      row.entry.platform = m.device.platform;
      row.entry.added_at = host::format_rfc3339_ms(now);
      row.entry.last_seen_at = row.entry.added_at;
      row.entry.key_fingerprint = key->fingerprint;
      row.public_key = key->public_key;
      // A pairing the file does not hold must not pass the gate either.
      stored = static_cast<bool>(state::save_or_roll_back(std::tie(st), [&] {
        // Neither an id nor a key may stand in two rows, so rows that share either one are
        // replaced. With rows (A, k1) and (B, k2), pairing A with k2 removes both and leaves (A,
        // k2). The erase must come before the push, which moves the row's contents away.
        std::erase_if(st.devices, [&](const state::StoredDevice& d) {
          return d.entry.id == row.entry.id || d.entry.key_fingerprint == row.entry.key_fingerprint;
        });
        st.devices.push_back(std::move(row));
        // A new pairing lifts earlier refusals: this device's id leaves the refused certificates,
        // and an account key may be set again, which on_account_ca_set denies while the flag is
        // up.
        std::erase(st.refused_certificates, m.device.id);
        st.account_ca_refused = false;
        return state::store_save_state(ds.store);
      }));
    }
  }
  gate_files_rewrite(core);
  // An unknown token, an expired grant and a failed save all end here with the same answer, and
  // the device needs a new grant in each case, since a known one was erased above.
  if (!stored) {
    refuse(core, client_id, m.request_id, "PAIRING_DENIED", kPairingExpired);
    return false;
  }
  // The new row was stored without an account, so it is filled in by a second save. If that one
  // fails, the pairing still stands, only without the account.
  save_device_account(core, m.device.id, account);
  r::remote_client_set_device(core, client_id, m.device.id, true);
  // The snapshot is built after the row was stored and the connection marked, so it already
  // reflects the new pairing.
  send(core, client_id, r::PairAccepted{m.request_id, device_snapshot(core)});
  if (core.desktop_link) core.desktop_link->emit_to_all("pairing-succeeded", nlohmann::json(m.device.id));
  core.devices.pairing_announce(core, m.token, m.device);
  core.road.broadcast_desktop_state(core);
  return true;
}

void on_auth(HostCore& core, const std::string& client_id, const r::Auth& m,
             const std::string& text) {
  // An auth with the id already handled from the URL is dropped without a second answer; the first
  // one was answered then.
  if (r::remote_client_query_auth(core, client_id) == m.request_id) return;
  // The identity is copied and "remote clients" let go before "desktop state" is taken.
  const auto identity = r::remote_client_identity(core, client_id);
  // The device is found by the key of the connection's identity; nothing in the auth message
  // chooses the row.
  const std::optional<std::string> device_id =
      identity ? gate_header_paired_device(core, *identity) : std::nullopt;
  // No stored row matches the key. Without a certificate that is final; with one,
  // certificate_admit decides and gets the raw text as well. This function ends in both cases, so
  // none of the steps below run for such a connection from here.
  if (!device_id) {
    if (!identity || !identity->certificate) {
      return refuse(core, client_id, m.request_id, "AUTH_DENIED", kAuthDenied);
    }
    if (auto refusal = core.devices.certificate_admit(core, *identity, client_id, m.request_id, text)) {
      refuse(core, client_id, m.request_id, refusal->code, refusal->message);
    }
    return;
  }
  const std::optional<std::string> account = account_of(m.account);
  if (!core.devices.account_hold_check_device(core, client_id, m.request_id, *device_id, account,
                                              true)) {
    return;
  }
  save_device_account(core, *device_id, account);
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& store = core.desktop_state.store;
    for (auto& device : store.state.devices) {
      if (device.entry.id != *device_id) continue;
      device.entry.last_seen_at = host::format_rfc3339_ms(core.clock());
      // value_or returns a temporary, and binding it to this const reference keeps it alive to the
      // end of the scope. An absent hash becomes empty text and fails the length test of 64.
      const std::string& hash = m.android_id_hash.value_or("");
      const bool hash_ok = hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                           });
      // The first well-formed hash stays: a different one sent later does not replace it.
      if (hash_ok && !device.android_id_hash) device.android_id_hash = hash;
      if (m.name) {
        const std::string_view name = state::trim_white_space(*m.name, state::WhiteSpace::unicode);
        // A name that is blank or longer than 128 bytes after trimming is ignored and the stored
        // one stays. The comparison keeps the log line to real changes.
        if (!name.empty() && name.size() <= 128 && device.entry.name != name) {
          device.entry.name = std::string(name);
          state::debug_log_echo("remote", fmt::format("device {} display name updated to '{}'",
                                                      *device_id, device.entry.name));
        }
      }
      // Saved on each authentication, since the last-seen time has moved. There is no rollback
      // here: after a failed save the new values stay in memory, and the authentication goes on.
      if (auto saved = state::store_save_state(store); !saved && hash_ok) {
        state::debug_log_echo("remote",
                              fmt::format("could not record the device hash: {}", saved.error()));
      }
      break;
    }
  }
  // Marks the connection as this device's before the bridges are reloaded and the desktop state is
  // broadcast, so that both see the device as connected.
  r::remote_client_set_device(core, client_id, *device_id, false);
  {
    const auto& reload = state::host_slots().bridge_reload;
    if (reload) reload(core.shared_from_this());
  }
  std::vector<std::string> endpoints;
  // Port 0 means there is no LAN listener, and the list then stays empty. Otherwise only the first
  // adapter with a private IPv4 address is used; public ones before it are skipped and later
  // private ones are not offered.
  if (const std::uint16_t lan = core.lan_port.load(); lan != 0) {
    for (const auto& adapter : host::list_adapter_addresses()) {
      if (!host::is_private_ipv4(adapter.address)) continue;
      endpoints = host::lan_endpoints(adapter.address, lan);
      break;
    }
  }
  // The acceptance with its snapshot goes out ahead of the replayed notices, so the device has its
  // state before they arrive.
  send(core, client_id, r::AuthAccepted{m.request_id, device_snapshot(core), std::move(endpoints)});
  core.devices.notices_replay(core, client_id, *device_id);
  core.road.broadcast_desktop_state(core);
}

void on_device_account(HostCore& core, const std::string& client_id, const r::DeviceAccount& m) {
  const auto device_id = authenticated_device(core, client_id);
  if (!device_id) return refuse(core, client_id, m.request_id, "AUTH_REQUIRED", kAuthRequired);
  const std::optional<std::string> account = account_of(m.account);
  if (!core.devices.account_hold_check_device(core, client_id, m.request_id, *device_id, account,
                                              true)) {
    return;
  }
  // An account that came out empty leaves the stored one as it is, and the request is still
  // answered with "ok".
  save_device_account(core, *device_id, account);
  send(core, client_id, r::OkReply{m.request_id});
}

void on_device_unpair(HostCore& core, const std::string& client_id, const r::DeviceUnpair& m) {
  const auto device_id = authenticated_device(core, client_id);
  if (!device_id) return refuse(core, client_id, m.request_id, "AUTH_REQUIRED", kAuthRequired);
  // The answer waits for the save, so that "ok" never stands for a device still kept.
  r::ServerMessage ok = r::OkReply{m.request_id};
  const std::string ok_text = r::server_message_text(ok);
  // The sender is copied out before the removal starts, so the answer does not depend on the
  // registry entry, which remove_paired_device takes out along with the device's other
  // connections.
  std::function<bool(std::string)> outgoing;
  {
    NamedGuard guard(core.remote_clients_lock);
    auto it = core.remote_clients.by_client_id.find(client_id);
    if (it != core.remote_clients.by_client_id.end()) outgoing = it->second.outgoing;
  }
  bool answered = false;
  // The callback runs after the save and before the connections are told of the removal and
  // closed, so "ok" is queued ahead of "device.removed". If the save fails it does not run,
  // "answered" stays false, and the error below is the only answer.
  const auto removed = remove_paired_device(core, *device_id, [&] {
    if (outgoing) (void)outgoing(ok_text);
    answered = true;
  });
  if (!removed) {
    state::debug_log_echo("remote", fmt::format("could not remove a mobile device that unpaired: {}",
                                                removed.error()));
    if (!answered) refuse(core, client_id, m.request_id, "COMMAND_FAILED", removed.error());
  }
}

void on_account_ca_set(HostCore& core, const std::string& client_id, const r::AccountCaSet& m) {
  const auto device_id = authenticated_device(core, client_id);
  if (!device_id) return refuse(core, client_id, m.request_id, "AUTH_REQUIRED", kAuthRequired);
  auto key = r::device_key_parse(m.public_key);
  if (!key) return refuse(core, client_id, m.request_id, "BAD_ACCOUNT_CA", kBadAccountCa);
  bool changed = false;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& store = core.desktop_state.store;
    // While this flag is up, no device can set an account key, not even the one stored before. A
    // successful pairing in on_pair takes it down.
    if (store.state.account_ca_refused) {
      return refuse(core, client_id, m.request_id, "ACCOUNT_CA_REFUSED", kAccountCaRefused);
    }
    // Sending the stored key again changes nothing: no save, no file rewrite and no broadcast, but
    // the same answer as for a new key. The device that first set it and the time of that also
    // stay.
    if (!store.state.account_ca || store.state.account_ca->fingerprint != key->fingerprint) {
      auto saved = state::save_or_roll_back(std::tie(store.state.account_ca), [&] {
        store.state.account_ca = state::StoredAccountCa{key->public_key, key->fingerprint,
                                                        host::format_rfc3339_ms(core.clock()),
                                                        *device_id};
        return state::store_save_state(store);
      });
      if (!saved) {
        return refuse(core, client_id, m.request_id, "ACCOUNT_CA_FAILED", saved.error());
      }
      changed = true;
    }
  }
  // Done after the block, when "desktop state" has been released and the new key is in the saved
  // file.
  if (changed) {
    gate_files_rewrite(core);
    core.road.broadcast_desktop_state(core);
  }
  send(core, client_id, r::AccountCaSaved{m.request_id, key->fingerprint});
}

void on_account_ca_clear(HostCore& core, const std::string& client_id, const r::AccountCaClear& m) {
  const auto device_id = authenticated_device(core, client_id);
  if (!device_id) return refuse(core, client_id, m.request_id, "AUTH_REQUIRED", kAuthRequired);
  bool had = false;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& store = core.desktop_state.store;
    // With no key stored there is nothing to save, so "had" stays false and both the rewrite and
    // the broadcast are left out.
    if (store.state.account_ca) {
      had = static_cast<bool>(state::save_or_roll_back(std::tie(store.state.account_ca), [&] {
        store.state.account_ca.reset();
        return state::store_save_state(store);
      }));
    }
  }
  if (had) {
    gate_files_rewrite(core);
    core.road.broadcast_desktop_state(core);
  }
  send(core, client_id, r::AccountCaSaved{m.request_id, std::nullopt});
}

void on_bind(HostCore& core, const std::string& client_id, const r::HostBindRequest& m) {
  const auto device_id = authenticated_device(core, client_id);
  if (!device_id) return refuse(core, client_id, m.request_id, "BIND_DENIED", kBindNotPaired);
  if (m.bind_code.size() < 4 || m.bind_code.size() > 128 || m.bind_code.rfind("bnd_", 0) != 0) {
    return refuse(core, client_id, m.request_id, "BIND_INVALID", kBindInvalid);
  }
  std::optional<std::string> account;
  {
    NamedGuard guard(core.desktop_state_lock);
    const auto& st = core.desktop_state.store.state;
    if (st.network.host_secret) {
      return refuse(core, client_id, m.request_id, "BIND_DENIED", kBindAlreadyBound);
    }
    // The account is taken from the device's stored row, not from the message. It stays empty when
    // the device has reported none, and is passed on that way.
    for (const auto& device : st.devices) {
      if (device.entry.id == *device_id) account = device.account;
    }
  }
  // Called with no lock held by this function. An empty result means no failure to report, and
  // nothing is sent from here in that case.
  if (auto failed = core.devices.bind_code_redeem(core, client_id, *device_id, account, m.bind_code,
                                                  m.request_id)) {
    refuse(core, client_id, m.request_id, "COMMAND_FAILED", *failed);
  }
}

// Any message from a device counts as activity in every session it views: the viewport it holds
// there is stamped now, which keeps it from expiring and counts when the grid changes hands.
void viewer_touch(HostCore& core, const sessions::ViewerKey& key) {
  NamedGuard guard(core.desktop_state_lock);
  // One reading of the monotonic clock stamps all of the device's viewports alike, and a change of
  // the wall clock cannot make them expire early or late.
  const auto now = core.monotonic_now();
  for (auto& [id, session] : core.desktop_state.sessions) {
    auto viewport = session.viewports.find(key);
    if (viewport != session.viewports.end()) viewport->second.claimed_at = now;
  }
}

void on_request(HostCore& core, const std::string& client_id, r::ClientMessage message) {
  // Read before the message is moved into the dispatch, because a failure afterwards still has to
  // name the request it answers.
  const std::optional<std::string> request_id = r::request_id(message);
  std::optional<std::string> device_id;
  {
    NamedGuard guard(core.remote_clients_lock);
    auto it = core.remote_clients.by_client_id.find(client_id);
    if (it != core.remote_clients.by_client_id.end()) device_id = it->second.device_id;
  }
  if (!device_id) return refuse(core, client_id, request_id, "AUTH_REQUIRED", kAuthRequired);
  viewer_touch(core, sessions::ViewerKey::remote(*device_id));
  // These pointers look into the message, so this must stay ahead of the move below. The
  // attachment is noted before the operation runs, and its outcome does not change it.
  if (const auto* attach = std::get_if<r::SessionAttach>(&message)) {
    r::remote_client_set_attached(core, client_id, attach->session_id, true);
  } else if (const auto* detach = std::get_if<r::SessionDetach>(&message)) {
    r::remote_client_set_attached(core, client_id, detach->session_id, false);
  }
  DispatchOutcome outcome = dispatch_client_message(core, client_id, std::move(message));
  // A NoReply outcome matches neither branch, and nothing is sent for it.
  if (auto* reply = std::get_if<r::ServerMessage>(&outcome)) {
    send(core, client_id, std::move(*reply));
  } else if (auto* failure = std::get_if<Failure>(&outcome)) {
    refuse(core, client_id, request_id, "COMMAND_FAILED", std::move(failure->message));
  }
}

}  // namespace

bool device_id_valid(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // The ranges are spelled out because std::isalnum depends on the locale and is undefined for
  // negative char values. Bytes of a multi-byte UTF-8 letter fall outside all of them, so such an
  // id is refused.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::optional<std::string> gate_header_paired_device(HostCore& core,
                                                     const state::GateIdentity& identity) {
  if (identity.pairing) return std::nullopt;
  NamedGuard guard(core.desktop_state_lock);
  for (const auto& device : core.desktop_state.store.state.devices) {
    // A row without a public key is passed over even when its fingerprint matches, and the search
    // goes on to later rows.
    if (device.entry.key_fingerprint == identity.key && !device.public_key.empty()) {
      return device.entry.id;
    }
  }
  return std::nullopt;
}

void handle_remote_message(HostCore& core, const std::string& client_id, const std::string& text) {
  // Stamped before the parse, so even a text that is then refused counts as activity of the
  // connection.
  r::remote_client_touch(core, client_id);
  auto message = r::parse_client_message(text);
  if (!message) return refuse(core, client_id, std::nullopt, "BAD_MESSAGE", kBadMessage);
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, r::Pair>) {
          // A connection closed for its refused pairings answers no further pair message.
          if (pairing_spent(core, client_id)) return;
          if (!on_pair(core, client_id, m)) note_pair_failure(core, client_id);
        } else if constexpr (std::is_same_v<T, r::Auth>) {
          on_auth(core, client_id, m, text);
        } else if constexpr (std::is_same_v<T, r::DeviceAccount>) {
          on_device_account(core, client_id, m);
        } else if constexpr (std::is_same_v<T, r::DeviceUnpair>) {
          on_device_unpair(core, client_id, m);
        } else if constexpr (std::is_same_v<T, r::AccountCaSet>) {
          on_account_ca_set(core, client_id, m);
        } else if constexpr (std::is_same_v<T, r::AccountCaClear>) {
          on_account_ca_clear(core, client_id, m);
        } else if constexpr (std::is_same_v<T, r::HostBindRequest>) {
          on_bind(core, client_id, m);
        } else {
          // The whole variant is moved, not "m", which refers into it; "m" must not be used after
          // this call.
          on_request(core, client_id, std::move(*message));
        }
      },
      *message);
}

void handle_query_auth(HostCore& core, const std::string& client_id, const std::string& text) {
  auto message = r::parse_client_message(text);
  if (!message) return;
  const auto* auth = std::get_if<r::Auth>(&*message);
  if (!auth) return;
  // Copied out because the id is stored only after the message was handled. Stored first, it would
  // match in on_auth, which would take this very auth for a repeat and return without an answer.
  const std::string request_id = auth->request_id;
  handle_remote_message(core, client_id, text);
  r::remote_client_set_query_auth(core, client_id, request_id);
}

}  // namespace pellora::devices
