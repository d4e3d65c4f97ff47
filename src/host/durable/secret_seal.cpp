/*
 * Seals short secrets into printable text with an authenticated cipher and opens them again, and
 * manages the one key file this depends on. SecretSealer is the stateful front: its first need of
 * the key goes through the file functions, and the cached result then feeds the stateless
 * seal_with_key and unseal_with_key. Those two must agree on one byte layout, nonce then
 * ciphertext then tag, which the local base64 pair turns into text and back. The key loader
 * refuses a file with the wrong owner, mode or length, so creation has to leave exactly what
 * loading will accept.
 */
#include "host/durable/secret_seal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "platform/unique_fd.h"

namespace pellora::state {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// Both directions slice the buffer by these two sizes, so changing either makes values that are
// already stored impossible to open.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const unsigned char* data, std::size_t size) {
  std::string out;
  // Rounds up to whole groups of three bytes: 28 bytes give (28 + 2) / 3 = 10 groups, hence 40
  // characters.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8 | data[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes are padded to a full group; with none left, neither branch runs. The
  // single byte 0x41 becomes 0x410000, whose top two sextets are both 16, giving "QQ==".
  if (size - i == 1) {
    unsigned v = unsigned(data[i]) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (size - i == 2) {
    unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// The -1 also covers '=', which is how padding anywhere but at the end gets rejected by the
// decoder.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding: padded, no white space, no bits left over in the last group.
std::optional<std::string> base64_decode(std::string_view text) {
  // Empty text passes this test and decodes to an empty string; unseal_with_key catches that with
  // its length check.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only in the final group, so an earlier '=' goes to base64_value and
    // fails.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = 0;
      if (k >= 4 - std::size_t(pad)) {
        if (text[i + k] != '=') return std::nullopt;
      } else {
        d = base64_value(text[i + k]);
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | unsigned(d);
    }
    // Bits that padding leaves unused must be zero, so each byte string has just one accepted
    // spelling. "QQ==" gives 0x410000 and passes; "QR==" gives 0x411000 and is refused, though
    // both would yield the byte 0x41.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return std::nullopt;
    out += char(v >> 16 & 0xff);
    if (pad < 2) out += char(v >> 8 & 0xff);
    if (pad < 1) out += char(v & 0xff);
  }
  return out;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Works on the open descriptor, so the file that is checked is the same one that is read even if
// the path is replaced meanwhile. The path serves only the error messages.
Expected<SealKey> read_key_fd(int fd, const fs::path& key_file) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return unexpected(fmt::format("could not read the sealing key {}: {}", key_file.string(), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return unexpected(fmt::format("the sealing key {} is not a regular file", key_file.string()));
  }
  // A key that another user owns, or that others could read or change, seals nothing.
  if (st.st_uid != ::geteuid()) {
    return unexpected(fmt::format("the sealing key {} belongs to uid {}; it must be yours, with mode 0600",
                                  key_file.string(), static_cast<unsigned long>(st.st_uid)));
  }
  // The mask keeps the set-id and sticky bits as well, so 04600 is refused just like 0640 or 0400.
  if ((st.st_mode & 07777) != 0600) {
    return unexpected(fmt::format("the sealing key {} has mode {:04o}; it must be 0600", key_file.string(),
                                  st.st_mode & 07777));
  }
  SealKey key{};
  std::size_t got = 0;
  unsigned char extra = 0;
  for (;;) {
    // Short reads are gathered until 32 bytes are in; then a one-byte read probes for the end. A
    // 33-byte file makes that probe return 1 and fails, while an exact one returns 0 and leaves
    // the loop.
    ssize_t n = got < key.size() ? ::read(fd, key.data() + got, key.size() - got) : ::read(fd, &extra, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(fmt::format("could not read the sealing key {}: {}", key_file.string(), std::strerror(errno)));
    }
    if (n == 0) break;
    if (got == key.size()) {
      return unexpected(fmt::format("the sealing key {} is not 32 bytes long", key_file.string()));
    }
    got += static_cast<std::size_t>(n);
  }
  if (got != key.size()) {
    return unexpected(fmt::format("the sealing key {} is not 32 bytes long", key_file.string()));
  }
  return key;
}

// The key file, or nothing (std::nullopt) when it does not exist.
Expected<std::optional<SealKey>> try_read_key(const fs::path& key_file) {
  // With O_NOFOLLOW a symbolic link at the final name fails with ELOOP rather than ENOENT, so even
  // a dangling link is an error and not a missing key.
  UniqueFd fd(::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::optional<SealKey>{};
    return unexpected(fmt::format("could not read the sealing key {}: {}", key_file.string(), std::strerror(errno)));
  }
  auto key = read_key_fd(fd.get(), key_file);
  if (!key) return unexpected(std::move(key.error()));
  return std::optional<SealKey>(*key);
}

}  // namespace

bool is_sealed(std::string_view text) noexcept { return text.substr(0, kSealedPrefix.size()) == kSealedPrefix; }

Expected<SealKey> seal_key_load(const fs::path& key_file) {
  auto key = try_read_key(key_file);
  if (!key) return unexpected(std::move(key.error()));
  if (!*key) return unexpected(fmt::format("the sealing key {} is missing", key_file.string()));
  return **key;
}

Expected<SealKey> seal_key_load_or_create(const fs::path& key_file) {
  // Only a missing file falls through to creation. A key that exists but fails its checks ends
  // here, since replacing it would strand every value sealed under it.
  if (auto key = try_read_key(key_file); !key || *key) {
    if (!key) return unexpected(std::move(key.error()));
    return **key;
  }
  // A bare file name has an empty parent. The temporary file goes in the same folder because a
  // hard link cannot cross file systems.
  const fs::path dir = key_file.parent_path().empty() ? fs::path(".") : key_file.parent_path();
  if (auto made = ensure_private_folder(dir); !made) return unexpected(std::move(made.error()));

  SealKey fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
    return unexpected(fmt::format("could not make the sealing key {}: no random bytes", key_file.string()));
  }
  // Written and flushed under a private name, then linked to the final name: the key file never
  // exists half written, and link never replaces a key that another process made first.
  auto failed = [&](std::string_view what, int err) {
    return unexpected(fmt::format("could not make the sealing key {}: {} {}", key_file.string(), what,
                                  std::strerror(err)));
  };
  fs::path temp;
  UniqueFd fd;
  // Only a name collision is worth another random suffix; any other open error ends the loop at
  // once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    unsigned char r[8];
    if (RAND_bytes(r, sizeof r) != 1) return failed("random", EIO);
    temp = dir / fmt::format("{}.{}.{:02x}.tmp", key_file.filename().string(), ::getpid(),
                             fmt::join(r, r + sizeof r, ""));
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return failed("create:", errno);
  // Declared after the open succeeded, so it removes only a file this call created. After a
  // successful link it drops just the temporary name, and the key lives on under the final one.
  struct TempGuard {
    const fs::path& p;
    ~TempGuard() { ::unlink(p.c_str()); }
  } guard{temp};

  // The mode given to open is narrowed by the umask; this sets exactly 0600, which read_key_fd
  // demands later.
  if (::fchmod(fd.get(), 0600) != 0) return failed("chmod:", errno);
  std::size_t put = 0;
  while (put < fresh.size()) {
    ssize_t n = ::write(fd.get(), fresh.data() + put, fresh.size() - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write:", errno);
    }
    put += static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the final name exists, or a crash could leave that
  // name on an incomplete key.
  if (::fsync(fd.get()) != 0) return failed("fsync:", errno);
  fd.reset();
  if (::link(temp.c_str(), key_file.c_str()) != 0) {
    if (errno != EEXIST) return failed("link:", errno);
    return seal_key_load(key_file);  // another process made it first: use that key
  }
  // Flushing the folder makes the new name itself durable. If this fails the caller gets an error,
  // but the key file stays and the next call loads it.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd || ::fsync(dfd.get()) != 0) return failed("fsync of the folder:", errno);
  return fresh;
}

Expected<std::string> seal_with_key(const SealKey& key, std::string_view plain) {
  // GCM adds no padding, so the ciphertext is as long as the input. A 5-byte value takes 12 + 5 +
  // 16 = 33 bytes, then 44 base64 characters after the 9-character prefix.
  std::string buf(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(buf.data());
  if (RAND_bytes(out, kNonceSize) != 1) return unexpected("could not seal a value: no random bytes");
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  // The order matters: cipher first, then nonce length, then key and nonce together. The tag can
  // be fetched only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &fin) != 1 ||
      std::size_t(len + fin) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), out + kNonceSize + plain.size()) != 1) {
    return unexpected("could not seal a value: the cipher failed");
  }
  return std::string(kSealedPrefix) + base64_encode(out, buf.size());
}

Expected<std::string> unseal_with_key(const SealKey& key, std::string_view text) {
  if (!is_sealed(text)) return unexpected("the value is not sealed");
  auto raw = base64_decode(text.substr(kSealedPrefix.size()));
  if (!raw) return unexpected("the sealed value is not valid base64");
  // Exactly 28 bytes is allowed: that is a sealed empty string, with a body of zero.
  if (raw->size() < kNonceSize + kTagSize) return unexpected("the sealed value is too short");
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  const std::size_t body = raw->size() - kNonceSize - kTagSize;
  std::string plain(body, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  unsigned char tag[kTagSize];
  std::memcpy(tag, in + kNonceSize + body, kTagSize);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  // DecryptUpdate already writes plain text that is not yet authenticated, so nothing from the
  // buffer may be returned before the final step succeeds. The expected tag has to be set before
  // that step.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, int(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) != 1) {
    return unexpected("the sealed value could not be opened: the cipher failed");
  }
  // The tag is compared here, so a wrong key and altered bytes both end in this same error.
  if (EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    return unexpected("the sealed value does not open under this key");
  }
  plain.resize(std::size_t(len + fin));
  return plain;
}

Expected<SealKey> SecretSealer::key(bool create) {
  // Held across the file access, so threads that need the key at the same moment wait for one load
  // instead of each starting their own.
  std::lock_guard lock(mutex_);
  if (key_) return *key_;
  auto loaded = create ? seal_key_load_or_create(key_file_) : seal_key_load(key_file_);
  // Only success is cached; after a failure the next call tries the file again. Once set, later
  // changes to the file go unnoticed by this object.
  if (loaded) key_ = *loaded;
  return loaded;
}

Expected<std::string> SecretSealer::seal(std::string_view plain) {
  // The key comes back as a copy, so the encryption runs outside the lock.
  auto k = key(true);
  if (!k) return unexpected(fmt::format("could not seal a value: {}", k.error()));
  return seal_with_key(*k, plain);
}

Expected<std::string> SecretSealer::unseal(std::string_view text) {
  // Returns before the key is requested, so reading plain values works even with no key file.
  if (!is_sealed(text)) return std::string(text);
  auto k = key(false);
  if (!k) return unexpected(fmt::format("the sealed value could not be opened: {}", k.error()));
  return unseal_with_key(*k, text);
}

}  // namespace pellora::state
