#include "tovran-work/pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tovran {

void back_with_huge_pages(char* data, std::size_t size) {
  const std::uintptr_t page = 4096;
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace tovran
