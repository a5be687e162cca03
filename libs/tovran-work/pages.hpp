#pragma once

#include <cstddef>

namespace tovran {

// From this size on a buffer that will be filled whole asks for 2 MiB pages. A first touch of each
// 4 KiB page traps, and on virtual machines a trap costs several microseconds: a 200 MiB body took
// seconds in page faults alone, against tens of milliseconds in huge pages.
inline constexpr std::size_t huge_buffer_bytes = 4u << 20;

// Asks the kernel to back the whole 4 KiB pages within [data, data + size) with huge pages where
// it can. Only for buffers that will be filled: a huge page is resident as a whole once touched.
void back_with_huge_pages(char* data, std::size_t size);

}  // namespace tovran
