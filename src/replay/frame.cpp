/*
 * Hashes selected machine state into one checksum per frame and converts frame lists to and from
 * JSON.
 */
#include "src/replay/frame.h"

#include <bit>
#include <span>

#include "gba-core/src/exec.h"
#include "src/common/hash.h"

namespace corvanta {
namespace {

// bytes_of hands out integers as raw memory, so a big-endian build would compute other checksums
// for the same state.
static_assert(std::endian::native == std::endian::little, "words and pixels are hashed in their memory order");

template <class T>
std::span<const std::uint8_t> bytes_of(std::span<const T> values) {
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}

}  // namespace

std::uint64_t frame_checksum_of(const gba::Machine& machine) {
  const gba::MemMap& bus = machine.bus;
  // Each update continues from the hash before it, so the order below is part of the value:
  // changing it would break the match with checksums already recorded.
  std::uint64_t h = kFnvOffsetBasis;
  h = fnv1a_update(h, bus.ewram);
  h = fnv1a_update(h, bus.iwram);
  h = fnv1a_update(h, bytes_of(std::span<const std::uint32_t>(machine.cpu.regs)));
  h = fnv1a_update(h, bytes_of(std::span<const std::uint32_t>(&machine.cpu.cpsr, 1)));
  h = fnv1a_update(h, bytes_of(std::span<const std::uint64_t>(&bus.clock, 1)));
  h = fnv1a_update(h, bytes_of(std::span<const std::uint16_t>(bus.framebuffer)));
  return h;
}

std::string frames_to_json(const std::vector<Frame>& frames) { return json::to_json(frames); }

Result<std::vector<Frame>> frames_from_json(std::string_view bytes) {
  return json::from_json<std::vector<Frame>>(bytes);
}

}  // namespace corvanta
