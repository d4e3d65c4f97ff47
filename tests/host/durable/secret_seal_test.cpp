/*
 * Seals secrets with keys kept in files under temporary folders, opens them again and checks which
 * inputs are refused. A sealer makes its key file on the first seal but not on opening, so several
 * tests seal first to get a key and then change the file or the text. New sealers on the same path
 * stand for later starts of the program. Refusals are also checked for what they must not do: show
 * the secret or replace an existing key file.
 */
#include "host/durable/secret_seal.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "test_support.h"

namespace pellora::state {
namespace {

using durable_test::names_in;
using durable_test::TempDir;
namespace fs = std::filesystem;

TEST(SecretSeal, SealsInTextFormAndOpensAgain) {
  TempDir tmp;
  const fs::path key_file = tmp / "local/state.key";
  SecretSealer sealer(key_file);
  // The lengths cover an empty value, all remainders of base64's groups of three, and bytes that
  // are not text, with a zero byte in the middle.
  const std::string secrets[] = {"", "h", "host-secret-0123456789", std::string("bin\0ary\xff", 8),
                                 std::string(5000, 'z')};
  for (const auto& plain : secrets) {
    auto sealed = sealer.seal(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    // The prefix is 9 characters long, which the size check below takes off. For "h", 12 + 1 + 16
    // = 29 bytes make (29 + 2) / 3 = 10 groups, or 40 characters.
    ASSERT_TRUE(sealed->starts_with("sealed:1:")) << *sealed;
    // A shorter text could turn up in the base64 by chance, and the empty one is found in any
    // string.
    if (plain.size() >= 8) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    // nonce 12 | ciphertext | tag 16, in padded base64
    EXPECT_EQ(sealed->size() - 9, (12 + plain.size() + 16 + 2) / 3 * 4);
    auto opened = sealer.unseal(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);

    // A second sealer on the same key file (the next start) opens it too.
    SecretSealer next(key_file);
    auto again = next.unseal(*sealed);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, plain);
  }

  // Every seal takes a fresh nonce.
  auto a = sealer.seal("same");
  auto b = sealer.seal("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // 12 nonce bytes fill exactly 16 base64 characters, so this compares the nonces alone, with no
  // ciphertext mixed in.
  EXPECT_NE(a->substr(0, 9 + 16), b->substr(0, 9 + 16));

  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(names_in(key_file.parent_path()), std::vector<std::string>{"state.key"});
}

TEST(SecretSeal, PlainTextPassesThroughWithoutAKey) {
  TempDir tmp;
  SecretSealer sealer(tmp / "state.key");
  // Anything without the exact prefix `sealed:1:` counts as plain text: another number, a capital
  // letter or a missing last colon is enough.
  for (const char* plain : {"", "plain secret", "sealed:2:AAAA", "Sealed:1:AAAA", "sealed:1"}) {
    auto got = sealer.unseal(plain);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, plain);
  }
  EXPECT_FALSE(fs::exists(tmp / "state.key")) << "reading must never make a key";
}

TEST(SecretSeal, ValuesThatDoNotOpenAreErrorsWithoutTheValue) {
  TempDir tmp;
  SecretSealer sealer(tmp / "a/state.key");
  const std::string secret = "the-host-secret";
  auto sealed = sealer.seal(secret);
  ASSERT_TRUE(sealed) << sealed.error();

  SecretSealer other(tmp / "b/state.key");
  ASSERT_TRUE(other.seal("x"));  // makes another key
  // Does not seal anything, so its key file does not exist when it is asked to open a value.
  SecretSealer keyless(tmp / "c/state.key");

  auto flip = [&](std::size_t raw_index) {
    // Flip one bit of byte raw_index of the decoded value, re-encoding by sealing's own alphabet.
    std::string s = *sealed;
    // For byte 14 this is 9 + 4 * 4 + 2 = 27. The character there may also carry bits of the byte
    // before, which at the offsets used still lies in the same part of the value.
    std::size_t pos = 9 + raw_index / 3 * 4 + raw_index % 3;  // a character covering that byte
    // Takes another letter of the alphabet, so the text stays valid base64 and the change has to
    // be caught when the value is opened.
    s[pos] = s[pos] == 'A' ? 'B' : 'A';
    return s;
  };
  // The secret has 15 bytes, so the value is 43 bytes or 60 characters. Cutting 8 leaves 52, whole
  // groups that still decode, while `AAAA` decodes to 3 bytes, fewer than the 28 of nonce and tag.
  struct Case {
    const char* what;
    SecretSealer* sealer;
    std::string text;
  } cases[] = {
      {"a changed nonce", &sealer, flip(0)},
      {"a changed ciphertext", &sealer, flip(14)},
      {"a changed tag", &sealer, flip(12 + secret.size() + 10)},
      {"cut short", &sealer, sealed->substr(0, sealed->size() - 8)},
      {"too short for nonce and tag", &sealer, "sealed:1:AAAA"},
      {"not base64", &sealer, "sealed:1:" + sealed->substr(9, 8) + "*" + sealed->substr(18)},
      {"bad padding", &sealer, "sealed:1:" + sealed->substr(9) + "="},
      {"white space", &sealer, "sealed:1: " + sealed->substr(9)},
      {"another key", &other, *sealed},
      {"no key file", &keyless, *sealed},
  };
  for (auto& c : cases) {
    auto got = c.sealer->unseal(c.text);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().find(secret), std::string::npos) << c.what;
    // The sealed text must not reach the error either, since errors may end up in logs.
    EXPECT_EQ(got.error().find(sealed->substr(9)), std::string::npos) << c.what;
  }
  EXPECT_FALSE(fs::exists(tmp / "c/state.key"));
  // The failed attempts leave the sealer and its key usable.
  EXPECT_EQ(*sealer.unseal(*sealed), secret);
}

TEST(SecretSeal, AKeyThatCannotBeMadeOrReadFailsTheSeal) {
  TempDir tmp;
  ASSERT_TRUE(durable_write(tmp / "file", "x"));
  SecretSealer under_a_file(tmp / "file/state.key");
  auto a = under_a_file.seal("secret");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().find("secret:"), std::string::npos);

  ASSERT_TRUE(durable_write(tmp / "short.key", "only sixteen byt"));
  SecretSealer short_key(tmp / "short.key");
  // A key of the wrong length is neither padded nor replaced; sealing fails and names the file.
  auto b = short_key.seal("secret");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), fmt::format("could not seal a value: the sealing key {} is not 32 bytes long",
                                   (tmp / "short.key").string()));
  EXPECT_EQ(*read_whole_file(tmp / "short.key"), std::optional<std::string>("only sixteen byt"))
      << "an existing key file is never overwritten";
}

// A key file that is not this user's alone is refused, for opening and for sealing; it is never
// replaced by a new key and nothing is sealed (or left in the clear) under it.
TEST(SecretSeal, AKeyFileThatIsNotPrivateIsRefused) {
  enum class Setup { Readable, GroupReadable, ReadOnly, ForeignOwner, Symlink };
  struct Case {
    std::string name;
    Setup setup;
    // Left empty for the symbolic link, where the test asks for a refusal but not for its wording.
    std::string error;  // after "the sealing key {path} "
  };
  const Case cases[] = {
      {"mode 0644", Setup::Readable, "has mode 0644; it must be 0600"},
      {"mode 0640", Setup::GroupReadable, "has mode 0640; it must be 0600"},
      {"mode 0400", Setup::ReadOnly, "has mode 0400; it must be 0600"},
      {"owned by uid 65534", Setup::ForeignOwner, "belongs to uid 65534; it must be yours, with mode 0600"},
      {"a symbolic link", Setup::Symlink, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup == Setup::ForeignOwner && ::geteuid() != 0) {
      std::cout << "skipped (needs root): " << c.name << "\n";
      continue;
    }
    TempDir tmp;
    const fs::path key_file = tmp / "local/state.key";
    SecretSealer maker(key_file);
    auto sealed = maker.seal("host-secret-plain");
    ASSERT_TRUE(sealed) << sealed.error();
    // Read before the file is changed, to show later that the key's bytes are the same.
    const std::string key_bytes = **read_whole_file(key_file);
    switch (c.setup) {
      case Setup::Readable: ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0); break;
      case Setup::GroupReadable: ASSERT_EQ(::chmod(key_file.c_str(), 0640), 0); break;
      case Setup::ReadOnly: ASSERT_EQ(::chmod(key_file.c_str(), 0400), 0); break;
      case Setup::ForeignOwner: ASSERT_EQ(::chown(key_file.c_str(), 65534, 65534), 0); break;
      // The link leads to the genuine key with its right mode, so the link itself is the one
      // reason to refuse.
      case Setup::Symlink:
        ASSERT_EQ(::rename(key_file.c_str(), (tmp / "local/real.key").c_str()), 0);
        ASSERT_EQ(::symlink((tmp / "local/real.key").c_str(), key_file.c_str()), 0);
        break;
    }

    // A new sealer has to read the key file in its changed state.
    SecretSealer next(key_file);
    auto opened = next.unseal(*sealed);
    ASSERT_FALSE(opened);
    if (!c.error.empty()) {
      EXPECT_EQ(opened.error(), fmt::format("the sealed value could not be opened: the sealing key {} {}",
                                            key_file.string(), c.error));
    }
    auto again = next.seal("another-secret");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().find("another-secret"), std::string::npos);
    if (!c.error.empty()) {
      EXPECT_EQ(again.error(), fmt::format("could not seal a value: the sealing key {} {}", key_file.string(), c.error));
      EXPECT_EQ(**read_whole_file(key_file), key_bytes) << "the key file is never replaced";
    } else {
      EXPECT_TRUE(fs::is_symlink(key_file)) << "the link is never replaced";
    }
  }
}

TEST(SecretSeal, ProcessesMakingTheKeyAtOnceShareOneKey) {
  for (int round = 0; round < 5; ++round) {
    TempDir tmp;
    const fs::path key_file = tmp / "local/state.key";
    constexpr int kProcs = 6;
    // `go` holds the children back and `results` collects their sealed values. A read on `go` ends
    // when the last copy of its write end is closed, so each child closes its own copy before
    // waiting.
    int go[2];
    int results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    pid_t pids[kProcs];
    for (int i = 0; i < kProcs; ++i) {
      pids[i] = ::fork();
      if (pids[i] == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);  // all start together when the parent closes the pipe
        // Made after the fork, so the processes can share a key through the file alone.
        SecretSealer sealer(key_file);
        auto sealed = sealer.seal(fmt::format("secret {}", i));
        if (!sealed) ::_exit(1);
        // About 58 bytes in one write, well below the size up to which pipe writes stay whole, so
        // lines of different children do not mix.
        std::string line = *sealed + "\n";
        (void)::write(results[1], line.data(), line.size());
        ::_exit(0);
      }
    }
    ::close(go[0]);
    ::close(results[1]);
    ::close(go[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(results[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(results[0]);
    for (pid_t pid : pids) {
      int st = 0;
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }

    // If two processes had each kept a key of their own, the values sealed with the one that lost
    // would not open here.
    SecretSealer reader(key_file);
    std::set<std::string> opened;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto got = reader.unseal(out.substr(start, nl - start));
      ASSERT_TRUE(got) << got.error();
      opened.insert(*got);
    }
    // Each child sealed a different text, so six distinct values mean that none was lost or
    // repeated.
    EXPECT_EQ(opened.size(), std::size_t(kProcs));
    EXPECT_EQ(names_in(key_file.parent_path()), std::vector<std::string>{"state.key"});
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

}  // namespace
}  // namespace pellora::state
