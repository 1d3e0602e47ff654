// Machine snapshots, as replay start records carry them: a text that reads
// is written back to a text that reads to the same text, and a machine that
// passes the snapshot check runs. Memory buffers shorter than the machine's
// are zero-filled to their sizes before the check, so that small inputs reach
// the checks behind the buffer sizes; the check is made against a 64 KiB
// cartridge image.
#include <string>

#include "fuzz/fuzz_support.h"
#include "gba-core/src/exec.h"
#include "gba-core/src/exec_json.h"

using namespace corvanta;

namespace {

constexpr std::size_t kCartridgeLen = 0x10000;

template <class Buffer>
void fill_to(Buffer& buffer, std::size_t size) {
  if (buffer.size() < size) buffer.resize(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const gba::SharedRom cartridge = gba::SharedRom::from_bytes(std::vector<std::uint8_t>(kCartridgeLen));
  auto machine = json::from_json<gba::Machine>(fuzz::text_of(data, size));
  if (!machine) return 0;
  const std::string written = json::to_json(*machine);
  auto again = json::from_json<gba::Machine>(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::to_json(*again) == written);

  gba::MemMap& bus = machine->bus;
  fill_to(bus.bios, gba::kBiosSize);
  fill_to(bus.ewram, gba::kEwramSize);
  fill_to(bus.iwram, gba::kIwramSize);
  fill_to(bus.io, gba::kIoSize);
  fill_to(bus.palette, gba::kPaletteSize);
  fill_to(bus.vram, gba::kVramSize);
  fill_to(bus.oam, gba::kOamSize);
  fill_to(bus.sram, gba::kSramSize);
  fill_to(bus.framebuffer, gba::kFramebufferPixels);
  bus.rom = cartridge;
  if (!bus.validate_snapshot(kCartridgeLen)) return 0;
  machine->run_until_frame(2000);
  return 0;
}
