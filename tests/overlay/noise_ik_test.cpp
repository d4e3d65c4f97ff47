// The Noise IK handshake: the published vector, and round trips over keys turned from Ed25519.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "overlay/handshake_payload.h"
#include "overlay/noise_ik.h"
#include "overlay/node_keys.h"

namespace pellora::overlay {
namespace {

// Reads two digits at a time, so "0aff" gives 10, 255. An odd last digit is dropped, and text that
// is not hexadecimal makes stoi throw.
Bytes unhex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

// Shorter input leaves the rest of the key zero. The copy has no bound of its own, so the text
// must hold at most 64 digits.
Key32 key32(const std::string& s) {
  Key32 k{};
  auto b = unhex(s);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Reads name=value lines, split at the first '='. Blank lines, '#' lines and lines without '=' are
// skipped, and a repeated name keeps its last value. A file that cannot be opened gives an empty
// map.
std::map<std::string, std::string> read_vector() {
  std::ifstream in(NOISE_IK_VECTOR);
  std::map<std::string, std::string> v;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return v;
}

TEST(NoiseIk, PublishedVectorMatches) {
  auto v = read_vector();
  // Looking up an absent name yields an empty string, so a missing vector file stops the test here
  // rather than in the comparisons below.
  ASSERT_EQ(v["handshake"], "Noise_IK_25519_ChaChaPoly_BLAKE2b");
  auto init_s = key32(v["init_static"]), resp_s = key32(v["resp_static"]);
  // The initiator knows the responder's static public key beforehand.
  auto resp_pub = x25519_public_of(resp_s);
  // The ephemeral keys are normally fresh for each handshake, which would make the messages differ
  // from run to run. Fixing them lets the ciphertexts be compared byte for byte. The empty first
  // argument is the prologue.
  auto ini = HandshakeIK::initiator({}, init_s, resp_pub, key32(v["gen_init_ephemeral"]));
  auto rsp = HandshakeIK::responder({}, resp_s, key32(v["gen_resp_ephemeral"]));

  auto m0 = ini.write_message_1(unhex(v["msg_0_payload"]));
  EXPECT_EQ(m0, unhex(v["msg_0_ciphertext"]));
  auto p0 = rsp.read_message_1(m0);
  ASSERT_TRUE(p0);
  EXPECT_EQ(*p0, unhex(v["msg_0_payload"]));

  auto m1 = rsp.write_message_2(unhex(v["msg_1_payload"]));
  EXPECT_EQ(m1, unhex(v["msg_1_ciphertext"]));
  ASSERT_TRUE(ini.read_message_2(m1));
  // The hash covers everything exchanged so far, so it can agree only after both messages have
  // been written and read in turn.
  EXPECT_EQ(ini.handshake_hash(), rsp.handshake_hash());

  // Each side gets its sending cipher first, so one side's first cipher pairs with the other's
  // second. The two directions have separate keys and counters, which is why each of the messages
  // below is the first under its cipher.
  auto [ini_send, ini_recv] = ini.split();
  auto [rsp_send, rsp_recv] = rsp.split();
  auto m2 = ini_send.encrypt({}, unhex(v["msg_2_payload"]));
  EXPECT_EQ(m2, unhex(v["msg_2_ciphertext"]));
  EXPECT_EQ(rsp_recv.decrypt({}, m2), unhex(v["msg_2_payload"]));
  auto m3 = rsp_send.encrypt({}, unhex(v["msg_3_payload"]));
  EXPECT_EQ(m3, unhex(v["msg_3_ciphertext"]));
  EXPECT_EQ(ini_recv.decrypt({}, m3), unhex(v["msg_3_payload"]));
}

// Both sides must mix in the same prologue bytes, or the first message fails to authenticate.
// prologue() returns a view into this string, which lives as long as the program.
const std::string kPrologue = "pellora-overlay/1";
std::span<const std::uint8_t> prologue() {
  return {reinterpret_cast<const std::uint8_t*>(kPrologue.data()), kPrologue.size()};
}

// Both nodes own only Ed25519 keys. The initiator needs just the responder's public one, turned
// into X25519 form, while the responder learns the initiator's from the first message and can
// compare it with the key claimed in the hello.
TEST(NoiseIk, RoundTripBindsTheEd25519Identity) {
  auto desk = NodeKey::generate(), phone = NodeKey::generate();
  auto desk_x = x25519_from_ed25519(desk.public_key);
  ASSERT_TRUE(desk_x);
  auto ini = HandshakeIK::initiator(prologue(), phone.x25519_secret(), *desk_x);
  auto rsp = HandshakeIK::responder(prologue(), desk.x25519_secret());

  auto m1 = ini.write_message_1(encode_hello({"pellora/gate/1", phone.public_key}));
  auto p1 = rsp.read_message_1(m1);
  ASSERT_TRUE(p1);
  auto hello = decode_hello(*p1);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->alpn, "pellora/gate/1");
  // The Ed25519 key in the payload turns into the static key the handshake proved.
  EXPECT_EQ(x25519_from_ed25519(hello->ed25519_key), rsp.remote_static());

  AnswerPayload answer;
  answer.accepted = true;
  // One IPv4 and one IPv6 address, with different ports, so that a mix-up of family, port or order
  // in the encoding would show in the comparison.
  answer.addresses.emplace_back(boost::asio::ip::make_address("10.1.2.3"), 4000);
  answer.addresses.emplace_back(boost::asio::ip::make_address("fd00::1"), 4001);
  auto p2 = ini.read_message_2(rsp.write_message_2(encode_answer(answer)));
  ASSERT_TRUE(p2);
  auto back = decode_answer(*p2);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->accepted);
  EXPECT_EQ(back->addresses, answer.addresses);

  auto [a_send, a_recv] = ini.split();
  auto [b_send, b_recv] = rsp.split();
  Bytes text{'h', 'i'};
  EXPECT_EQ(b_recv.decrypt({}, a_send.encrypt({}, text)), text);
  EXPECT_EQ(a_recv.decrypt({}, b_send.encrypt({}, text)), text);
}

TEST(NoiseIk, FailuresTable) {
  auto desk = NodeKey::generate(), phone = NodeKey::generate(), other = NodeKey::generate();
  // Each case spoils exactly one thing, so a first message that is accepted points to the one
  // check that did not hold.
  struct Case {
    const char* name;
    bool wrong_remote_key;
    bool flip_byte;
    bool other_prologue;
  } cases[] = {
      {"dialled a different id", true, false, false},
      {"message damaged on the way", false, true, false},
      {"prologue differs", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The responder always holds desk's secret. Dialling other's key means the initiator encrypts
    // to a key the responder cannot match; writing the message still succeeds, and only the
    // reading side notices.
    auto target = x25519_from_ed25519(c.wrong_remote_key ? other.public_key : desk.public_key);
    // pro may be a view into this string, so it has to live until the handshake objects have been
    // used.
    std::string alt = "pellora-overlay/2";
    std::span<const std::uint8_t> pro =
        c.other_prologue ? std::span<const std::uint8_t>(
                               reinterpret_cast<const std::uint8_t*>(alt.data()), alt.size())
                         : prologue();
    auto ini = HandshakeIK::initiator(pro, phone.x25519_secret(), *target);
    auto rsp = HandshakeIK::responder(prologue(), desk.x25519_secret());
    auto m1 = ini.write_message_1(encode_hello({"pellora/gate/1", phone.public_key}));
    // Message 1 begins with the 32-byte ephemeral public key in the clear, so index 40 lies in the
    // encrypted static key that follows, where a single changed bit breaks authentication.
    if (c.flip_byte) m1[40] ^= 1;
    EXPECT_FALSE(rsp.read_message_1(m1));
  }
}

// Sender and receiver count records separately and must stay in step. If a forged record moved the
// receiver's count, the genuine one after it would no longer open.
TEST(NoiseIk, ARecordThatFailsLeavesTheCounterAlone) {
  Key32 k{};
  k[0] = 7;
  CipherState tx(k), rx(k);
  auto r1 = tx.encrypt({}, Bytes{1, 2, 3});
  auto bad = r1;
  bad.back() ^= 0x80;
  EXPECT_FALSE(rx.decrypt({}, bad));
  // The undamaged record still opens because the failure above left the counter at its start. This
  // success moves it on by one, so the same bytes are refused the next time.
  EXPECT_EQ(rx.decrypt({}, r1), (Bytes{1, 2, 3}));
  // A replayed record no longer authenticates.
  EXPECT_FALSE(rx.decrypt({}, r1));
}

TEST(NodeKeys, IdTextAndPointCheck) {
  // A fixed seed gives the same key on every run.
  auto key = NodeKey::from_seed(Key32{});
  auto id = endpoint_id_text(key.public_key);
  // 32 bytes at two hexadecimal digits each; parsing the text gives the same key back.
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(parse_hex32(id), key.public_key);
  Key32 not_a_point{};
  // With all bits set, the encoded y coordinate is 2^255 - 1, which is above the field prime 2^255
  // - 19, so this is no proper encoding of a point.
  not_a_point.fill(0xff);
  EXPECT_FALSE(is_valid_public_key(not_a_point));
  EXPECT_TRUE(is_valid_public_key(key.public_key));
  std::string msg = "challenge";
  auto sig = sign(key, {reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
  EXPECT_TRUE(verify(key.public_key, {reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()}, sig));
}

}  // namespace

}  // namespace pellora::overlay
