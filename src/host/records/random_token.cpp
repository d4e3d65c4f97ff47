/*
 * Makes random tokens by filling a buffer from the kernel's random source and encoding it as
 * base64url. The process stops if that source fails, so a caller never sees a partly filled token.
 */
#include "host/records/random_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace pellora::state {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void fill_random(char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // getrandom may return fewer bytes than asked for, so each round continues after those already
    // written. A call interrupted by a signal is simply repeated.
    const ssize_t n = getrandom(data + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the system's random source no secret can be made; going on would hand out
      // predictable tokens.
      std::fputs("the system's random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // The exact length, rounded up: 16 bytes give (64 + 2) / 3 = 22.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
  // neighbouring bits.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" becomes "TWFu".
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One byte left over gives two characters and two give three, with the unused low bits zero.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = byte(i) << 16;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
  } else if (rest == 2) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
  }
  return out;
}

std::string random_token(std::size_t count) {
  std::string bytes(count, '\0');
  fill_random(bytes.data(), bytes.size());
  return base64url_encode(bytes);
}

}  // namespace pellora::state
