#pragma once
// What a peer can make the gate do before it has logged in.
//
// - Connections that have not logged in yet hold a slot from accept to login. Each listener has
//   kPreLoginPerListener slots, so a flood through the overlay never takes the LAN's room or the
//   other way round; on the LAN listener one address holds at most kPreLoginPerSource of them. A
//   connection past either bound is closed at once, before its handler starts. The overlay
//   listener has no per-address bound: every connection there comes from the overlay node on
//   loopback, and the node bounds each of its peers.
// - A connection may be refused kAuthAttempts times; its next attempt ends it.
// - Failed pairing logins are counted per source: the refusal of the n-th one waits
//   pairing_failure_delay(n) before it is answered, so guesses from one source slow down while a
//   right grant is answered at once. A source quiet for kPairingFailureMemoryMs starts again at 0.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace pellora::gantrel {

inline constexpr int kPreLoginPerListener = 50;
inline constexpr int kPreLoginPerSource = 10;
inline constexpr int kAuthAttempts = 6;
inline constexpr std::int64_t kPairingFailureMemoryMs = 10 * 60 * 1000;
// Sources remembered at once; past it the quietest are forgotten first.
inline constexpr std::size_t kPairingFailureSources = 1024;

class PreLoginSlots {
 public:
  // Takes a slot for a connection from `source` (its IP address) on the listener `via` ("lan" or
  // "overlay"); false when the listener's slots, or on the LAN those of the source, are all taken.
  bool take(const std::string& via, const std::string& source);
  void give_back(const std::string& via, const std::string& source);
  // Slots held now (for tests).
  int held(const std::string& via);

 private:
  std::mutex mu_;
  int lan_ = 0;
  int overlay_ = 0;
  std::map<std::string, int> lan_by_source_;
};

// 250 ms for the first failure, doubling with each further one, at most 10 s.
std::int64_t pairing_failure_delay(int failures);

class PairingFailures {
 public:
  // Counts one failed pairing login from `source` at `now_ms`; the delay its refusal waits.
  std::int64_t record(const std::string& source, std::int64_t now_ms);
  // Failures remembered for `source` at `now_ms`.
  int failures(const std::string& source, std::int64_t now_ms);

 private:
  struct Entry {
    int failures = 0;
    std::int64_t last_ms = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> sources_;
};

}  // namespace pellora::gantrel
