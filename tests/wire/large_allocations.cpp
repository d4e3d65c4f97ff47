// Replaces the global operator new of the test binary to count large allocations; kept in its own
// file so the compiler does not see malloc and free meet the standard forms of new and delete.

#include "large_allocations.h"

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace pellora::wire::test {

std::atomic<int> large_allocations{0};
std::atomic<std::size_t> largest_allocation{0};
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_live_bytes{0};

}  // namespace pellora::wire::test

void* operator new(std::size_t size) {
  namespace t = pellora::wire::test;
  if (size >= (32u << 20)) t::large_allocations.fetch_add(1);
  auto& largest = t::largest_allocation;
  for (std::size_t seen = largest.load(); size > seen && !largest.compare_exchange_weak(seen, size);) {
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = t::live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  auto& peak = t::peak_live_bytes;
  for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
  return p;
}

void operator delete(void* p) noexcept {
  if (p != nullptr) pellora::wire::test::live_bytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
