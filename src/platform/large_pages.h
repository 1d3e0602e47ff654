// Buffers of many megabytes in large pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvanta::platform {

// Gives `bytes` room for `capacity` bytes (its capacity, not its size) and
// asks the system to back that memory with large pages, so filling a buffer
// of many megabytes takes a few page faults instead of one per 4 KiB page
// (which on a virtual machine cost more than the copy itself). Only a hint:
// where large pages are not offered the buffer behaves as any other.
void reserve_large(std::vector<std::uint8_t>& bytes, std::size_t capacity);

// The same hint for memory the caller will fill: the whole pages of
// [data, data + bytes), nothing for less than one large page.
void advise_large_pages(const void* data, std::size_t bytes);

}  // namespace corvanta::platform
