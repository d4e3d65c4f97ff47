#pragma once
// Counts the allocations of 32 MiB or more made through operator new in this test binary.

#include <atomic>

namespace pellora::wire::test {

extern std::atomic<int> large_allocations;

}  // namespace pellora::wire::test
