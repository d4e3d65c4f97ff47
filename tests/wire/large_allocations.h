#pragma once
// Counts the allocations of 32 MiB or more made through operator new in this test binary, and keeps
// the size of the largest one.

#include <atomic>
#include <cstddef>

namespace pellora::wire::test {

extern std::atomic<int> large_allocations;
extern std::atomic<std::size_t> largest_allocation;

}  // namespace pellora::wire::test
