#include "gantrel/host_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "gantrel/fingerprint.h"

namespace pellora::gantrel {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xff);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

std::string errno_text(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

Expected<std::string> read_file(const std::string& path, int* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return unexpected(errno_text("open", path, errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      ::close(fd);
      return unexpected(errno_text("read", path, *error));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Expected<std::string> create_key_text() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* pkey = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &pkey) <= 0) {
    EVP_PKEY_CTX_free(ctx);
    return unexpected("could not make an Ed25519 key");
  }
  EVP_PKEY_CTX_free(ctx);
  std::string seed(32, '\0'), pub(32, '\0');
  std::size_t seed_len = seed.size(), pub_len = pub.size();
  bool ok = EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(seed.data()), &seed_len) == 1 &&
            EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &pub_len) == 1 &&
            seed_len == 32 && pub_len == 32;
  EVP_PKEY_free(pkey);
  std::uint32_t check = 0;
  ok = ok && RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) == 1;
  if (!ok) {
    wipe(seed);
    return unexpected("could not make an Ed25519 key");
  }
  std::string text = openssh_ed25519_private_key(seed, pub, "pellora", check);
  wipe(seed);
  return text;
}

Expected<Ok> write_key_file(const std::string& path, const std::string& text) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::path built;
    for (const auto& part : folder) {
      built /= part;
      if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
        return unexpected(errno_text("mkdir", built.string(), errno));
      }
    }
  }
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unexpected(errno_text("open", tmp, errno));
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return unexpected(errno_text("write", tmp, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return unexpected(errno_text("sync", tmp, err));
  }
  if (::close(fd) != 0) return unexpected(errno_text("close", tmp, errno));
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return unexpected(errno_text("rename", tmp, errno));
  return Ok{};
}

}  // namespace

std::string openssh_ed25519_private_key(std::string_view seed, std::string_view public_key,
                                        std::string_view comment, std::uint32_t check) {
  std::string public_blob;
  put_string(public_blob, "ssh-ed25519");
  put_string(public_blob, public_key);

  std::string secret;
  put_u32(secret, check);
  put_u32(secret, check);
  put_string(secret, "ssh-ed25519");
  put_string(secret, public_key);
  std::string both(seed);
  both.append(public_key);
  put_string(secret, both);
  wipe(both);
  put_string(secret, comment);
  for (char pad = 1; secret.size() % 8 != 0; ++pad) secret += pad;

  std::string body = "openssh-key-v1";
  body += '\0';
  put_string(body, "none");
  put_string(body, "none");
  put_string(body, "");
  put_u32(body, 1);
  put_string(body, public_blob);
  put_string(body, secret);
  wipe(secret);

  std::string b64 = base64_encode(body);
  wipe(body);
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) {
    text.append(b64, i, 70);
    text += '\n';
  }
  wipe(b64);
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  return text;
}

Expected<SshKey> load_or_create_key(const std::string& path) {
  int error = 0;
  auto text = read_file(path, &error);
  if (!text) {
    if (error != ENOENT) return unexpected(text.error());
    auto made = create_key_text();
    if (!made) return unexpected(made.error());
    auto written = write_key_file(path, *made);
    if (!written) {
      wipe(*made);
      return unexpected(written.error());
    }
    text = std::move(*made);
  }
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &key);
  wipe(*text);
  if (rc != SSH_OK || key == nullptr) {
    return unexpected(fmt::format("ssh key {} is unreadable: no unencrypted private key could be parsed",
                                  std::filesystem::path(path).filename().string()));
  }
  return SshKey(key);
}

}  // namespace pellora::gantrel
