// The cartridge save file, at every size, on a machine of each save kind:
// a save of 512 or 8192 bytes loads into the save memory, any other size is
// refused; the file is never changed by loading, and the lock is gone once
// the save is dropped. The first byte chooses the kind, the second forces
// the accepted sizes now and then.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/platform/files.h"
#include "src/session/save_media.h"

using namespace corvanta;

namespace {

gba::Machine machine_with(std::string_view id) {
  std::vector<std::uint8_t> image(0x1000, 0);
  std::copy(id.begin(), id.end(), image.begin() + 0x200);
  return gba::Machine::create(std::move(image));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchDir scratch;
  static std::array<gba::Machine, 5> machines = {machine_with("EEPROM_V"), machine_with("SRAM_V"),
                                                 machine_with("FLASH512_V"), machine_with("FLASH1M_V"),
                                                 machine_with("NOTHING")};
  if (size < 2) return 0;
  gba::Machine& machine = machines[data[0] % machines.size()];
  std::vector<std::uint8_t> file(data + 2, data + size);
  if (data[1] % 4 == 1) file.resize(512);
  if (data[1] % 4 == 2) file.resize(8192);

  const std::filesystem::path path = scratch.path() / "usa.sav";
  FUZZ_CHECK(platform::write_file(path, file).has_value());
  {
    auto save = open_save_media(path, machine);
    const bool accepted_size = file.size() == 512 || file.size() == 8192;
    if (!accepted_size) {
      FUZZ_CHECK(!save.has_value());
      FUZZ_CHECK(save.error().message.starts_with("Invalid save size"));
    }
    if (save) {
      FUZZ_CHECK(accepted_size);
      const auto memory = current_save_memory(machine.bus);
      FUZZ_CHECK(memory.has_value());
      const std::size_t n = std::min(memory->size(), file.size());
      FUZZ_CHECK(std::equal(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n), memory->begin()));
      FUZZ_CHECK(save->saved.size() == memory->size());
    }
  }
  auto after = platform::read_file(path);
  FUZZ_CHECK(after.has_value() && *after == file);
  FUZZ_CHECK(!platform::path_exists(path.string() + ".lock"));
  scratch.clear();
  return 0;
}
