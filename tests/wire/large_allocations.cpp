// Replaces the global operator new of the test binary to count large allocations; kept in its own
// file so the compiler does not see malloc and free meet the standard forms of new and delete.

#include "large_allocations.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace pellora::wire::test {

std::atomic<int> large_allocations{0};
std::atomic<std::size_t> largest_allocation{0};

}  // namespace pellora::wire::test

void* operator new(std::size_t size) {
  if (size >= (32u << 20)) pellora::wire::test::large_allocations.fetch_add(1);
  auto& largest = pellora::wire::test::largest_allocation;
  for (std::size_t seen = largest.load(); size > seen && !largest.compare_exchange_weak(seen, size);) {
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
