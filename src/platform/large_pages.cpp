#include "src/platform/large_pages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace corvanta::platform {

void reserve_large(std::vector<std::uint8_t>& bytes, std::size_t capacity) {
  if (capacity <= bytes.capacity()) return;
  bytes.reserve(capacity);
  advise_large_pages(bytes.data(), capacity);
}

void advise_large_pages(const void* data, std::size_t bytes) {
  constexpr std::size_t kLargePage = std::size_t{2} << 20;
  if (bytes < kLargePage) return;
  // The whole pages the memory spans; a neighbour sharing the first or last
  // page only gets the same harmless hint.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) & ~(page - 1);
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace corvanta::platform
