/*
 * Turns raw values into the texts, keys and answers the host works with: times, names, paths,
 * addresses, a derived key and the desktop's theme. The functions keep no state between calls.
 * Name checks and character matching share one UTF-8 decoder, and both time-stamp forms end in the
 * same formatter. The endpoint rules run on an adapter list passed in, apart from the call that
 * reads the real adapters. Failures come back as an error text, an empty optional or an empty
 * list.
 */
#include "host/records/host_helpers.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/clean_environment.h"
#include "common/paths.h"
#include "host/records/text_trim.h"

namespace pellora::host {

namespace {

// Decodes one UTF-8 character at text[i], advancing i; a byte that starts no valid sequence counts
// as one U+FFFD.
char32_t next_char(std::string_view text, std::size_t& i) {
  // Needs i < text.size(). Every path moves i forward by at least one byte, which is what ends the
  // callers' loops.
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto cont = [&](std::size_t k) {
    return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
  };
  // Valid only after cont(k) has checked the bound. The mask also removes the sign extension of a
  // signed char.
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(text[i + k] & 0x3F); };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Leads 0xC0 and 0xC1 could only spell ASCII in two bytes, so the range starts at 0xC2. C3 A9
  // gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
    i += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    // Refuses overlong forms and surrogates: E0 80 80 would give 0, ED A0 80 would give 0xD800. i
    // has not moved yet, so a refusal falls through to the one-byte replacement below.
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      i += 3;
      return c;
    }
  }
  if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
    char32_t c =
        (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      i += 4;
      return c;
    }
  }
  // Only the lead byte is skipped and the next byte is decoded afresh, so a text ending in a
  // cut-off E2 82 yields two replacement characters.
  ++i;
  return 0xFFFD;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

Expected<std::string> validate_name(std::string_view name, std::string_view what) {
  const std::string_view trimmed = state::trim_white_space(name, state::WhiteSpace::unicode);
  if (trimmed.empty()) return unexpected(fmt::format("{} name cannot be empty.", what));
  // Counts decoded characters, not bytes: 100 two-byte letters pass although they take 200 bytes.
  // The loop returns at the 101st, so an overlong name is not decoded to its end.
  std::size_t count = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    ++count;
    if (is_control(next_char(trimmed, i)) || count > kNameMaxChars) {
      return unexpected(
          fmt::format("{} name must be {} characters or fewer.", what, kNameMaxChars));
    }
  }
  return std::string(trimmed);
}

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Moves day 0 to 0000-03-01, which makes a leap day the last day of its counted year. An era is
  // 400 such years, 146097 days.
  const std::int64_t z = days + 719468;
  // Division truncates toward zero, so negative values are shifted first to round down: z = -1
  // gives era -1, and doe stays within 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. For 1970-01-01, z = 719468 gives era 4, doe
  // 135080, yoe 369 and doy 306, then mp 10, day 1, month 1.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil year: 369 +
  // 1600 + 1 = 1970.
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// The copy supplies the terminating null that inet_pton needs. The result is in host byte order,
// so its top byte is the first number of the address.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  in_addr addr{};
  const std::string copy(text);
  if (inet_pton(AF_INET, copy.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

}  // namespace

// ---- time stamps ----

std::string format_rfc3339(std::int64_t unix_seconds, std::uint32_t nanos) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rest = unix_seconds % 86400;
  // Borrows a day for times before 1970, since the remainder is then negative: -1 becomes day -1
  // with 86399 seconds, 23:59:59 on 1969-12-31.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  // The width of 5 includes the sign: year -1 gives -0001 and 10000 gives +10000.
  std::string out =
      (year >= 0 && year <= 9999) ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", month, day, rest / 3600, rest / 60 % 60,
                     rest % 60);
  if (nanos != 0) {
    // Tries the coarsest unit first: 500'000'000 gives .500, 1'500'000 gives .001500 and 1 gives
    // .000000001.
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string format_rfc3339_ms(std::int64_t unix_ms) {
  std::int64_t seconds = unix_ms / 1000;
  std::int64_t ms = unix_ms % 1000;
  // The fraction counts forward from the second, so -1 ms is second -1 plus 999 ms.
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  return format_rfc3339(seconds, static_cast<std::uint32_t>(ms) * 1'000'000U);
}

// ---- names ----

Expected<std::string> validate_project_name(std::string_view name) {
  return validate_name(name, "Project");
}

Expected<std::string> validate_tab_name(std::string_view name) {
  return validate_name(name, "Tab");
}

Expected<std::string> project_name_or_folder(std::string_view name,
                                             const std::filesystem::path& folder) {
  // Only a blank name falls back to the folder; one that is too long or holds a control character
  // is still returned as an error.
  if (!state::trim_white_space(name, state::WhiteSpace::unicode).empty()) {
    return validate_project_name(name);
  }
  return state::folder_display_name(folder);
}

// ---- text and path helpers ----

std::string product_display_name() { return "Pellora"; }

std::string desktop_window_title(const std::string& project_name) {
  return project_name + " \u2014 " + product_display_name();
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte above 0x7F would be negative and index outside kDigits without
    // this cast.
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

bool first_char_matches(std::string_view text, char32_t a, char32_t b) {
  if (text.empty()) return false;
  std::size_t i = 0;
  const char32_t c = next_char(text, i);
  return c == a || c == b;
}

bool first_char_matches_cli(std::string_view text) {
  if (text.empty()) return false;
  const char c = text.front();
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::optional<std::string> text_ends_with(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size() || text.substr(text.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  return std::string(text.substr(0, text.size() - suffix.size()));
}

std::string trim_end_matching(std::string_view text, char32_t a, char32_t b) {
  std::size_t end = 0;
  // Walks forward by whole characters, with end just past the last one to keep. For "a//b//" and
  // '/', end stops at 4 and leaves "a//b".
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_char(text, i);
    if (c != a && c != b) end = i;
  }
  return std::string(text.substr(0, end));
}

std::string find_char_matching(std::string_view path, std::string_view /*full_text*/) {
  return std::string(path);
}

std::vector<std::string> set_sorted_texts(const std::set<std::string>& set) {
  return {set.begin(), set.end()};
}

bool json_enabled_not_false(const nlohmann::json& value) {
  if (!value.is_object()) return true;
  auto it = value.find("enabled");
  return !(it != value.end() && it->is_boolean() && !it->get<bool>());
}

namespace {

// Takes off the root's own slash: "/" has depth 0, so a key such as "/home" with depth 1 counts as
// deeper instead of tying with it.
std::size_t folder_depth(const std::string& path) {
  const std::string key = state::folder_key(path, state::RootKey::slash);
  return static_cast<std::size_t>(std::count(key.begin(), key.end(), '/')) - (key == "/" ? 1 : 0);
}

}  // namespace

const state::Project* project_path_rebase(const state::Project* best, const state::Project& project,
                                          const std::filesystem::path& path) {
  // Meant to be folded over the projects, feeding each result back in as best. The result points
  // at one of the arguments, so those projects must stay alive and in place while it is used.
  // Persistence is compared before depth: a saved /a beats a transient /a/b.
  if (!state::path_is_under_key(project.path, path, true)) return best;
  if (best == nullptr) return &project;
  if (project.persistent != best->persistent) return project.persistent ? &project : best;
  return folder_depth(project.path) >= folder_depth(best->path) ? &project : best;
}

// ---- file listings ----

state::FileEntry file_entry_from_info(const std::filesystem::path& path, const struct stat& info) {
  state::FileEntry entry;
  // The path must not end in a slash, since filename() is empty then.
  entry.name = path.filename().string();
  entry.path = path.string();
  entry.is_dir = S_ISDIR(info.st_mode);
  entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(info.st_size);
  entry.modified_at = format_rfc3339(static_cast<std::int64_t>(info.st_mtim.tv_sec),
                                     static_cast<std::uint32_t>(info.st_mtim.tv_nsec));
  return entry;
}

Expected<state::FileEntry> file_entry_for_path(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return unexpected(fmt::format("could not read {}: {}", path.string(), std::strerror(errno)));
  }
  return file_entry_from_info(path, info);
}

// ---- LAN endpoints ----

std::vector<AdapterAddress> list_adapter_addresses() {
  std::vector<AdapterAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may have no address at all, and the family must be known before the cast to
    // sockaddr_in below.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    out.push_back(AdapterAddress{it->ifa_name ? it->ifa_name : "", text,
                                 (it->ifa_flags & IFF_UP) != 0,
                                 (it->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  return out;
}

bool is_private_ipv4(std::string_view address) {
  const auto ip = parse_ipv4(address);
  if (!ip) return false;
  return (*ip >> 24) == 10 || (*ip >> 20) == ((172U << 4) | 1U) ||
         (*ip >> 16) == ((192U << 8) | 168U);
}

std::vector<std::string> lan_endpoints_from(std::string_view address, std::uint16_t port,
                                            const std::vector<AdapterAddress>& adapters) {
  std::vector<std::string> addresses;
  if (is_private_ipv4(address)) addresses.emplace_back(address);
  for (const AdapterAddress& adapter : adapters) {
    if (!adapter.up || adapter.loopback || !is_private_ipv4(adapter.address)) continue;
    // Also drops an adapter's address that equals the given one, which keeps its first place.
    if (std::find(addresses.begin(), addresses.end(), adapter.address) != addresses.end()) continue;
    addresses.push_back(adapter.address);
  }
  std::vector<std::string> out;
  // The limit applies after duplicates are gone, so they use up none of the places.
  for (std::size_t i = 0; i < addresses.size() && i < kLanEndpointsMax; ++i) {
    out.push_back(fmt::format("ws://{}:{}", addresses[i], port));
  }
  return out;
}

std::vector<std::string> lan_endpoints(std::string_view address, std::uint16_t port) {
  return lan_endpoints_from(address, port, list_adapter_addresses());
}

// ---- push key ----

Expected<std::string> hkdf_sha256(std::string_view secret, std::string_view salt,
                                  std::string_view info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return unexpected("could not derive the push key");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return unexpected("could not derive the push key");
  // The parameters below store pointers, not copies, and want writable memory, so these locals
  // must outlive EVP_KDF_derive. The length 0 given for the digest name means it is measured up to
  // its null.
  char digest[] = "SHA256";
  std::string secret_copy(secret);
  std::string salt_copy(salt);
  std::string info_copy(info);
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret_copy.data(), secret_copy.size());
  // An empty salt is left out, and HKDF then uses its default salt.
  if (!salt_copy.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_copy.data(), salt_copy.size());
  }
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_copy.data(), info_copy.size());
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  // HKDF with SHA-256 yields at most 255 * 32 = 8160 bytes; a longer request fails here and ends
  // in the error below.
  const int ok =
      EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return unexpected("could not derive the push key");
  return out;
}

Expected<std::array<std::uint8_t, 32>> derive_push_key(std::string_view shared_secret,
                                                       std::string_view salt) {
  // The label as info binds the key to this one use, and the length must equal the array's size
  // for the copy below.
  auto bytes = hkdf_sha256(shared_secret, salt, kPushKeyLabel, 32);
  if (!bytes) return unexpected(std::move(bytes).error());
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// ---- system facts ----

std::optional<std::string> session_bus_address() {
  return state::user_bus_address(state::current_environment());
}

namespace {

// The portal's colour scheme over a fresh connection; none on any failure.
std::optional<std::uint32_t> read_color_scheme(const std::string& address, GCancellable* cancel,
                                               int timeout_ms) {
  GError* error = nullptr;
  // A private connection rather than GLib's shared one, so closing it below disturbs no other
  // user. The message-bus flag makes GLib send the Hello that a bus requires before other calls.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // Without auto-start, a portal that is not running counts as a failure instead of being launched
  // for this question. Any reply type but (v) is an error too.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, cancel, &error);
  std::optional<std::uint32_t> scheme;
  if (reply != nullptr) {
    GVariant* value = g_variant_get_child_value(reply, 0);
    // Older portals wrap the value once more.
    while (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(value);
      g_variant_unref(value);
      value = inner;
    }
    // A value of another type leaves scheme empty, the same as a failed call.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  // Takes no cancellable, so a cancel by the watchdog does not reach the close.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return scheme;
}

}  // namespace

std::optional<bool> system_theme_initial(int timeout_ms) {
  const auto address = session_bus_address();
  if (!address) return std::nullopt;
  // A watchdog cancels a bus that does not answer in time, the connection's set-up included.
  GCancellable* cancel = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  // Captures the locals by reference, so each path from here on must join the thread before they
  // go out of scope.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate handles spurious wake-ups and a query that finishes before this wait begins;
    // only a real timeout with done still false cancels.
    if (!finished.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done; })) {
      g_cancellable_cancel(cancel);
    }
  });
  // The timeout passed here covers the portal call alone, while the watchdog's clock also runs
  // during connecting.
  const auto scheme = read_color_scheme(*address, cancel, timeout_ms);
  {
    // Setting done under the mutex keeps the change from slipping between the watchdog's check and
    // its sleep, which would lose the notification.
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  // The watchdog may be inside g_cancellable_cancel, so it must end before the cancellable is
  // released.
  watchdog.join();
  g_object_unref(cancel);
  // An empty scheme equals neither number, so failures and other values both reach the empty
  // answer.
  if (scheme == 1U) return true;
  if (scheme == 2U) return false;
  return std::nullopt;
}

}  // namespace pellora::host
