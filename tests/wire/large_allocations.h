#pragma once
// Counts the allocations of 32 MiB or more made through operator new in this test binary, and keeps
// the size of the largest one; also the bytes held through operator new now, and the most held
// since a test last set `peak_live_bytes` to `live_bytes`.

#include <atomic>
#include <cstddef>

namespace pellora::wire::test {

extern std::atomic<int> large_allocations;
extern std::atomic<std::size_t> largest_allocation;
extern std::atomic<std::size_t> live_bytes;
extern std::atomic<std::size_t> peak_live_bytes;

}  // namespace pellora::wire::test
