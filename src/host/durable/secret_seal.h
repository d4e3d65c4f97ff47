#pragma once
// Sealing of secret values at rest: AES-256-GCM under a 32-byte key kept in a 0600 key file.
//
// A sealed value is the text "sealed:1:" followed by base64 (standard alphabet, padded) of the
// 12-byte nonce, the ciphertext and the 16-byte tag. Every seal takes a fresh random nonce.
//
// The key file is made once, atomically (a temporary sibling written and flushed, then linked to
// the final name); when another process made it first, its key is used. An existing key file is
// never overwritten. The host keeps its key as "state.key" in the local data folder.

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace pellora::state {

inline constexpr std::string_view kSealedPrefix = "sealed:1:";
inline constexpr std::string_view kSealKeyFileName = "state.key";

using SealKey = std::array<unsigned char, 32>;

// Reads the key from `key_file`; a missing file is an error, and so is a key file that is not a
// regular file of this user with mode 0600 (it is never followed through a symbolic link).
Expected<SealKey> seal_key_load(const std::filesystem::path& key_file);

// Reads the key from `key_file`, making it first (folder 0700, file 0600) when it does not exist.
Expected<SealKey> seal_key_load_or_create(const std::filesystem::path& key_file);

// `kSealedPrefix` + base64(nonce | ciphertext | tag) of `plain` under `key`.
Expected<std::string> seal_with_key(const SealKey& key, std::string_view plain);

// The plain text of a sealed value under `key`; an error when it does not open (bad base64, too
// short, another key, a changed byte). `text` must carry the prefix.
Expected<std::string> unseal_with_key(const SealKey& key, std::string_view text);

// True when `text` is in sealed form (carries the prefix).
bool is_sealed(std::string_view text) noexcept;

// The sealer the state file uses: bound to one key file, which is read (and for sealing, made)
// on first need and then kept. Safe to share between threads.
class SecretSealer {
 public:
  explicit SecretSealer(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  const std::filesystem::path& key_file() const noexcept { return key_file_; }

  // The sealed form of `plain`; makes the key file when missing. An error means nothing may be
  // written in place of the value (never the clear text).
  Expected<std::string> seal(std::string_view plain);

  // A value without the prefix is returned as it is (plain text, to be sealed at the next save);
  // a sealed value is opened. A missing key file, another key or a damaged value is an error;
  // reading never makes a key. Errors never contain the value.
  Expected<std::string> unseal(std::string_view text);

 private:
  Expected<SealKey> key(bool create);

  std::filesystem::path key_file_;
  std::mutex mutex_;
  std::optional<SealKey> key_;
};

}  // namespace pellora::state
