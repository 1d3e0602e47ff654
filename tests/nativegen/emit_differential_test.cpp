// Generated blocks against the interpreter. One library is generated and
// compiled with the system's compiler when the suite starts: a block per
// instruction of tables of tricky cases and of a seeded random sample of ARM
// and Thumb words, plus routine blocks with loops, calls and jumps. Each
// block then runs from machine states in several modes, and must leave the
// state one interpreter step (for a routine: the interpreter's steps up to
// where the block returns) leaves: registers, banked registers, CPSR, SPSRs,
// memory and clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gba-core/src/decode.h"
#include "gba-core/src/exec.h"
#include "src/native/native_host.h"
#include "src/nativegen/emit.h"
#include "src/platform/dynamic_library.h"
#include "src/platform/files.h"
#include "src/platform/process.h"
#include "tests/support/scratch_dir.h"

namespace corvanta::nativegen {
namespace {

constexpr std::uint32_t kArmBase = 0x08010000;    // hand-picked, then random ARM cases
constexpr std::uint32_t kThumbBase = 0x08100000;  // the same in Thumb
constexpr std::uint32_t kRamBase = 0x03000100;    // guarded copies in IWRAM
constexpr std::size_t kRandomArm = 2000;
constexpr std::size_t kRandomThumb = 1200;

const std::vector<std::uint32_t> kArmCases = {
    // Data processing: every operation, operand form and flag rule.
    0xE0910002, 0xE2510001, 0xE2743000, 0xE0B00000, 0xE0D21413, 0xE0F65067, 0xE1B00021, 0xE1B00041, 0xE1B00211,
    0xE1A00231, 0xE1A00251, 0xE1B00271, 0xE1B00061, 0xE21104FF, 0xE3100102, 0xE1310002, 0xE1500001, 0xE3700001,
    0xE1910002, 0xE1D00001, 0xE1F00001, 0xE28F0004, 0xE08F0001, 0xE081021F, 0xE0B1021F, 0xE2A00000, 0xE0C00001,
    0xE0E00001, 0xE2600000, 0x02800001, 0x12800001, 0xA0900001, 0xC0500001, 0xD1B00001,
    // Writes to r15, exception returns.
    0xE1A0F00E, 0xE1B0F00E, 0xE25EF004, 0xE08FF100, 0x11A0F00E, 0xE1B0F000, 0xE33FF000, 0xE0AFF000,
    // Multiplies.
    0xE0000291, 0xE0100291, 0xE0203291, 0xE0303291, 0xE0810392, 0xE0C10392, 0xE0B10392, 0xE0E10392, 0xE0F10392,
    0xE0800291, 0xE0D10392,
    // Swaps.
    0xE1020091, 0xE1420091, 0xE1000090,
    // Branches and exchanges.
    0xE12FFF10, 0xE12FFF1E, 0x012FFF11, 0xEA000000, 0xEBFFFFFE, 0x1AFFFFFE, 0xCB000010, 0xE12FFF1F,
    // Single transfers: offsets, indexing, sizes, r15 as base and as data.
    0xE5910000, 0xE5910003, 0xE7310102, 0xE4D10001, 0xE7810002, 0xE5610001, 0xE49DF004, 0xE580F000, 0xE59F0008,
    0xE1D100B2, 0xE19100B2, 0xE1D100F1, 0xE17100D3, 0xE0C100B2, 0xE4911004, 0xE7910062, 0xE7910022, 0xE4B10004,
    0xE5A11004, 0xE7110142, 0xE6910000, 0xE1F100F3, 0xE15100D1, 0xE1C100B1, 0xE5D1F000, 0x05910000,
    // Block transfers: write-back, base in the list, empty lists, user bank, SPSR restore.
    0xE8B0000E, 0xE92D40F0, 0xE8BD80F0, 0xE9900003, 0xE8200003, 0xE8A10003, 0xE8900000, 0xE8A00000, 0xE8FD8000,
    0xE8D07F00, 0xE8C07F00, 0xE940FFFF, 0xE8BD200F, 0xE8F07F00, 0xE9ED6000, 0xE8DF8000, 0xE88F8000, 0x18B0000E,
    // Status registers.
    0xE10F0000, 0xE14F0000, 0xE128F000, 0xE121F000, 0xE321F01F, 0xE16FF000, 0xE328F20F, 0xE321F012, 0xE369F2FF,
    0xE12FF001, 0xE10FF000,
    // BIOS calls (division, square root), one conditional.
    0xEF060000, 0xEF080000, 0x0F060000,
    // Condition NV: never runs.
    0xF3A00002, 0xF5910000,
};

const std::vector<std::uint16_t> kThumbCases = {
    // Shifts, add/subtract, immediates, the ALU operations.
    0x0008, 0x0808, 0x1148, 0x1008, 0x1888, 0x1FC8, 0x1A88, 0x1C48, 0x20FF, 0x2800, 0x3001, 0x3801, 0x4008, 0x4048,
    0x4088, 0x40C8, 0x4108, 0x4148, 0x4188, 0x41C8, 0x4208, 0x4248, 0x4288, 0x42C8, 0x4308, 0x4348, 0x4388, 0x43C8,
    // High registers, exchanges, r15 as operand and as destination.
    0x4440, 0x4487, 0x4680, 0x46F7, 0x4580, 0x4587, 0x4770, 0x4700, 0x4778, 0x44FF, 0x46C0,
    // Transfers.
    0x4801, 0x5088, 0x5288, 0x5488, 0x5688, 0x5888, 0x5A88, 0x5C88, 0x5E88, 0x6048, 0x6848, 0x7048, 0x7848, 0x8048,
    0x8848, 0x9001, 0x9801, 0xA001, 0xA801, 0xB002, 0xB082,
    // Stack and block transfers, empty lists.
    0xB501, 0xBD01, 0xB400, 0xBC00, 0xC003, 0xC806, 0xC801, 0xC800, 0xC000,
    // Branches, BIOS call, long branch halves.
    0xD0FE, 0xD102, 0xDCFE, 0xE7FE, 0xE002, 0xDF06, 0xF7FF, 0xFFFE, 0xF000, 0xF800,
};

// Guarded RAM cases (ARM at kRamBase).
const std::vector<std::uint32_t> kRamCases = {0xE0910002, 0xE5821000, 0xE8BD80F0, 0xE12FFF1E};

// Routines for ordinary blocks: (base key, words or halfwords, extra entry offsets).
struct RoutineCase {
  std::string name;
  std::uint32_t key;  // entry, Thumb bit set for Thumb code
  std::vector<std::uint32_t> code;
  std::vector<std::uint32_t> entries;  // further entry keys
};

const std::vector<RoutineCase>& routine_cases() {
  static const std::vector<RoutineCase> cases = {
      // A counted loop, then a store and a return.
      {"arm_loop", 0x08200000, {0xE3A00000, 0xE3A0100A, 0xE0800001, 0xE2511001, 0x1AFFFFFC, 0xE5820000, 0xE12FFF1E}, {}},
      // A Thumb loop over memory, a call out of the routine, and its return point.
      {"thumb_call", 0x08300001, {0xB510, 0x2405, 0x6808, 0x3003, 0x6008, 0x3C01, 0xD1FA, 0xF000, 0xF877, 0xBD10},
       {0x08300013}},
      // A jump table through r15.
      {"arm_jump_table", 0x08400000, {0xE08FF100, 0xE1A00000, 0xE2811001, 0xE2811002, 0xE2811004, 0xE12FFF1E}, {}},
      // A loop that never ends: the block returns when the host asks.
      {"arm_spin", 0x08500000, {0xE2800001, 0xEAFFFFFD}, {}},
      // The loop in IWRAM, behind its guard.
      {"ram_loop", 0x03000400, {0xE3A00000, 0xE3A0100A, 0xE0800001, 0xE2511001, 0x1AFFFFFC, 0xE5820000, 0xE12FFF1E}, {}},
      // IWRAM code that stores over its own next instruction: the block
      // returns after the store.
      {"ram_self_store", 0x03000500, {0xE5821000, 0xE3A00001, 0xE3A00002, 0xE12FFF1E}, {}},
      // A loop in IWRAM storing into its own page, beside its code: the
      // block checks its bytes and goes on.
      {"ram_page_store", 0x03000700, {0xE3A00000, 0xE3A0100A, 0xE2800001, 0xE5820000, 0xE2511001, 0x1AFFFFFB, 0xE12FFF1E},
       {}},
      // An IWRAM loop that never ends, for DMA to rewrite while it runs.
      {"ram_spin", 0x03000600, {0xE2800001, 0xEAFFFFFD}, {}},
      // A Thumb loop in EWRAM with loads and stores in every region's
      // direct path: ldr r3,[r1]; str r3,[r2,#4]; ldrh r3,[r1,#2]; strb r3,[r2,#9]; subs r0,#1; bne; bx lr.
      {"ewram_copy", 0x02000801, {0x680B, 0x6053, 0x884B, 0x7253, 0x3801, 0xD1F9, 0x4770}, {}},
  };
  return cases;
}

std::uint32_t case_size(std::uint32_t key) { return key_is_thumb(key) ? 2 : 4; }

// An undefined instruction, which gets no block (one of condition NV never
// runs, and gets one).
bool is_undefined(std::uint32_t key, std::uint32_t opcode) {
  const gba::DecodedInstruction d = key_is_thumb(key)
                                        ? gba::decode_thumb(static_cast<std::uint16_t>(opcode), key_address(key))
                                        : gba::decode_arm(opcode, key);
  return d.kind == gba::Kind::Undefined && (d.thumb || d.cond != gba::kCondNever);
}

// A random word whose BIOS calls, if it is one, stay among the quick ones.
std::uint32_t tame_swi(std::uint32_t key, std::uint32_t opcode) {
  static constexpr std::uint32_t kQuick[] = {0x06, 0x07, 0x08, 0x09, 0x0A};
  if (key_is_thumb(key)) {
    if ((opcode & 0xFF00) == 0xDF00) return 0xDF00 | kQuick[opcode % 5];
    return opcode;
  }
  if ((opcode & 0x0F000000) == 0x0F000000) return (opcode & 0xFF00FFFF) | (kQuick[opcode % 5] << 16);
  return opcode;
}

// An S-bit block transfer without r15 loaded: a transfer from or to the
// user bank.
bool reaches_user_bank(std::uint32_t key, std::uint32_t opcode) {
  if (key_is_thumb(key)) return false;
  const gba::DecodedInstruction d = gba::decode_arm(opcode, key);
  return d.kind == gba::Kind::BlockTransfer && d.has(gba::kSetFlags) &&
         !(d.has(gba::kLoad) && (d.reg_list & 0x8000) != 0);
}

// The copies of banked registers a mode switch refreshes: the current
// mode's r13/r14 slots and the r8-r12 slots of its side.
void refresh_bank_copies(gba::Cpu& cpu) {
  const std::uint32_t mode = cpu.cpsr & 0x1F;
  unsigned index = 0;
  switch (mode) {
    case 0x11: index = 1; break;
    case 0x12: index = 2; break;
    case 0x13: index = 3; break;
    case 0x17: index = 4; break;
    case 0x1B: index = 5; break;
    default: return;  // User and System: nothing is switched
  }
  cpu.bank_r13[index] = cpu.regs[13];
  cpu.bank_r14[index] = cpu.regs[14];
  auto& side = mode == 0x11 ? cpu.fiq_r8_12 : cpu.usr_r8_12;
  std::copy_n(cpu.regs.begin() + 8, 5, side.begin());
}

// The compiler generated code is built with, from PATH.
std::filesystem::path find_compiler() {
  const char* cxx = std::getenv("CXX");
  if (cxx != nullptr && std::filesystem::path(cxx).is_absolute()) return cxx;
  const std::string name = cxx != nullptr && *cxx != '\0' ? cxx : "c++";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (std::filesystem::exists(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

Result<void> run(const std::filesystem::path& program, std::vector<std::string> args) {
  auto child = platform::spawn_process({program, std::move(args), {}, nullptr});
  if (!child) return std::unexpected(child.error());
  auto status = platform::wait_process(*child);
  if (!status) return std::unexpected(status.error());
  if (!status->success()) return fail_text(fmt::format("{} failed", program.string()));
  return {};
}

struct Library {
  platform::DynamicLibrary handle;
  std::multimap<std::uint32_t, NativeBlockFn> blocks;
  std::string error;
};

// Generates and compiles the suite's one library.
Library build_library(const testing::ScratchDir& dir, const CodeSet& code) {
  Library library;
  EmitOptions options;
  options.kind = LibraryKind::Ordinary;
  options.unit_instructions = 1000;
  const auto libraries = emit_libraries(code, options);
  if (libraries.size() != 1) {
    library.error = "expected one library";
    return library;
  }
  for (const auto& [name, text] : support_headers()) dir.write(name, text);
  const std::filesystem::path compiler = find_compiler();
  if (compiler.empty()) {
    library.error = "no C++ compiler";
    return library;
  }
  std::vector<platform::ChildProcess> children;
  std::vector<std::string> objects;
  std::vector<SourceUnit> units = libraries[0].units;
  units.push_back(libraries[0].exports);
  for (const SourceUnit& unit : units) {
    const auto source = dir.write(unit.file_name, unit.text);
    objects.push_back((dir / (unit.file_name + ".o")).string());
    auto child = platform::spawn_process(
        {compiler, {"-O1", "-fPIC", "-c", source.string(), "-o", objects.back()}, {}, nullptr});
    if (!child) {
      library.error = child.error().message;
      return library;
    }
    children.push_back(*child);
  }
  for (auto& child : children) {
    auto status = platform::wait_process(child);
    if (!status || !status->success()) library.error = "a unit failed to compile";
  }
  if (!library.error.empty()) return library;
  std::vector<std::string> link = {"-shared", "-o", (dir / "blocks.dll").string()};
  link.insert(link.end(), objects.begin(), objects.end());
  if (auto linked = run(compiler, link); !linked) {
    library.error = linked.error().message;
    return library;
  }
  auto loaded = platform::load_library(dir / "blocks.dll");
  if (!loaded) {
    library.error = loaded.error().message;
    return library;
  }
  library.handle = std::move(*loaded);
  auto records = platform::find_symbol(library.handle, "rcg_blocks");
  auto count = platform::find_symbol(library.handle, "rcg_block_count");
  if (!records || !count) {
    library.error = "no block table";
    return library;
  }
  const auto* table = static_cast<const BlockRecord*>(*records);
  for (std::uint64_t i = 0; i < *static_cast<const std::uint64_t*>(*count); ++i)
    library.blocks.emplace(table[i].key, block_entry(table, table[i]));
  return library;
}

class EmitDifferential : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::ScratchDir>();
    std::mt19937 random(0x5EED);
    for (std::size_t i = 0; i < kArmCases.size(); ++i) arm_.push_back({kArmBase + 4 * static_cast<std::uint32_t>(i), kArmCases[i]});
    for (std::size_t i = 0; i < kRandomArm; ++i) {
      const std::uint32_t key = kArmBase + 4 * static_cast<std::uint32_t>(kArmCases.size() + i);
      arm_.push_back({key, tame_swi(key, random())});
    }
    for (std::size_t i = 0; i < kThumbCases.size(); ++i)
      thumb_.push_back({(kThumbBase + 2 * static_cast<std::uint32_t>(i)) | 1u, kThumbCases[i]});
    for (std::size_t i = 0; i < kRandomThumb; ++i) {
      const std::uint32_t key = (kThumbBase + 2 * static_cast<std::uint32_t>(kThumbCases.size() + i)) | 1u;
      thumb_.push_back({key, tame_swi(key, random() & 0xFFFF)});
    }
    for (std::size_t i = 0; i < kRamCases.size(); ++i) ram_.push_back({kRamBase + 4 * static_cast<std::uint32_t>(i), kRamCases[i]});
    image_ = cartridge_image();
    CodeSet code;
    code.image = image_;
    for (const auto* list : {&arm_, &thumb_, &ram_})
      for (const auto& [key, opcode] : *list) code.add(key, opcode, Way::Static);
    for (const RoutineCase& c : routine_cases()) {
      Routine routine;
      routine.entry = c.key;
      routine.entries = c.entries;
      std::uint32_t at = key_address(c.key);
      for (const std::uint32_t op : c.code) {
        routine.body.push_back({at | (c.key & 1u), op});
        code.add(at | (c.key & 1u), op, Way::Static);
        at += case_size(c.key);
      }
      code.routines.push_back(routine);
    }
    library_ = new Library(build_library(*dir_, code));
  }
  static void TearDownTestSuite() {
    delete library_;
    library_ = nullptr;
    dir_.reset();
  }

  void SetUp() override { ASSERT_TRUE(library_->error.empty()) << library_->error; }

  // The cartridge: every case at its key, random bytes elsewhere (the
  // literals PC-relative loads read, folded into the blocks).
  static std::vector<std::uint8_t> cartridge_image() {
    std::vector<std::uint8_t> image(0x600000);
    std::mt19937 fill(0xF111);
    for (auto& b : image) b = static_cast<std::uint8_t>(fill());
    auto put = [&](std::uint32_t key, std::uint32_t opcode) {
      std::memcpy(image.data() + (key_address(key) - 0x08000000), &opcode, case_size(key));
    };
    for (const auto& [key, opcode] : arm_) put(key, opcode);
    for (const auto& [key, opcode] : thumb_) put(key, opcode);
    for (const RoutineCase& c : routine_cases()) {
      if (key_in_ram(c.key)) continue;
      std::uint32_t at = key_address(c.key);
      for (const std::uint32_t op : c.code) {
        put(at | (c.key & 1u), op);
        at += case_size(c.key);
      }
    }
    return image;
  }

  // A machine on the cartridge, with random memory.
  static gba::Machine base_machine() {
    gba::Machine m = gba::Machine::create(std::vector<std::uint8_t>(image_));
    std::mt19937 random(0xD1CE);
    for (auto& b : m.bus.ewram) b = static_cast<std::uint8_t>(random());
    for (auto& b : m.bus.iwram) b = static_cast<std::uint8_t>(random());
    return m;
  }

  static std::uint32_t random_value(std::mt19937& random) {
    switch (random() % 10) {
      case 0: case 1: case 2: case 3: return 0x02000000 + random() % 0x40000;
      case 4: case 5: case 6: return 0x03000000 + random() % 0x7F00;
      case 7: case 8: return random() % 64;
      default: return random();
    }
  }

  // Registers, banks, SPSRs and flags from `seed`, in `mode`, in the state of `key`.
  static void set_state(gba::Machine& m, std::uint32_t key, std::uint32_t mode, std::uint32_t seed) {
    std::mt19937 random(seed);
    gba::Cpu& cpu = m.cpu;
    for (unsigned r = 0; r < 15; ++r) cpu.regs[r] = random_value(random);
    for (auto* bank : {&cpu.bank_r13, &cpu.bank_r14})
      for (auto& v : *bank) v = random_value(random);
    for (auto* bank : {&cpu.usr_r8_12, &cpu.fiq_r8_12})
      for (auto& v : *bank) v = random_value(random);
    static constexpr std::uint32_t kModes[] = {0x10, 0x11, 0x12, 0x13, 0x1F};
    for (auto& spsr : cpu.spsr) spsr = (random() & 0xF00000E0u) | kModes[random() % 5];
    cpu.cpsr = (random() & 0xF00000C0u) | mode | (key_is_thumb(key) ? gba::kThumbBit : 0u);
    cpu.regs[15] = key_address(key);
  }

  static void expect_same(const gba::Machine& interpreted, const gba::Machine& native, const std::string& what) {
    EXPECT_EQ(interpreted.cpu, native.cpu) << what;
    EXPECT_EQ(interpreted.bus.clock, native.bus.clock) << what;
    EXPECT_TRUE(interpreted.bus.ewram == native.bus.ewram) << what;
    EXPECT_TRUE(interpreted.bus.iwram == native.bus.iwram) << what;
    EXPECT_TRUE(interpreted.bus.io == native.bus.io) << what;
    EXPECT_TRUE(interpreted.bus.palette == native.bus.palette) << what;
    EXPECT_TRUE(interpreted.bus.vram == native.bus.vram) << what;
    EXPECT_TRUE(interpreted.bus.oam == native.bus.oam) << what;
    EXPECT_EQ(interpreted.bus.halted, native.bus.halted) << what;
    EXPECT_EQ(interpreted.bus.unhandled_swis, native.bus.unhandled_swis) << what;
  }

  // A top-level block call as the host makes it.
  static std::uint32_t call(NativeBlockFn block, gba::Machine& m) {
    prepare_native_call(m, default_callback_table());
    return block(&default_callback_table(), &m);
  }

  // Guest bytes written from outside the bus, with the write generation a
  // bus write would give their pages.
  static void poke_iwram(gba::Machine& m, std::uint32_t address, std::uint32_t value, std::uint32_t size) {
    std::memcpy(m.bus.iwram.data() + (address & 0x7FFF), &value, size);
    m.bus.ram_gen.note(address, size);
  }

  static void poke_ram(gba::Machine& m, std::uint32_t address, std::uint32_t value, std::uint32_t size) {
    auto& memory = (address >> 24) == 2 ? m.bus.ewram : m.bus.iwram;
    std::memcpy(memory.data() + (address & (memory.size() - 1)), &value, size);
    m.bus.ram_gen.note(address, size);
  }

  // A frame as the frame loop runs it in mode multi: the interpreter's own
  // steps, then at each key its blocks in order, the first whose guards
  // pass accepted, else one interpreted instruction.
  static std::uint64_t run_native_frame(gba::Machine& m, std::uint64_t max_steps, std::uint64_t& native_calls) {
    m.bus.frame_ready = false;
    std::uint64_t steps = 0;
    while (!m.bus.frame_ready && steps++ < max_steps) {
      if (run_interpreter_owned_step(m)) continue;
      const std::uint32_t key = guest_key(m);
      bool accepted = false;
      const auto [first, last] = library_->blocks.equal_range(key);
      for (auto it = first; it != last && !accepted; ++it) {
        begin_native_call(native_stats(), false);
        call(it->second, m);
        accepted = !native_stats().rejected;
        if (!accepted) {
          EXPECT_EQ(guest_key(m), key) << "a rejected block moved r15";
        }
      }
      if (accepted)
        ++native_calls;
      else
        m.interpret_one();
    }
    return steps;
  }

  static NativeBlockFn block_at(std::uint32_t key) {
    const auto it = library_->blocks.find(key);
    return it == library_->blocks.end() ? nullptr : it->second;
  }

  // Every case in every mode: one native call against one interpreter step.
  static void compare_steps(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cases) {
    gba::Machine base = base_machine();
    static constexpr std::uint32_t kModes[] = {0x10, 0x1F, 0x12, 0x11, 0x13};
    for (const auto& [key, opcode] : cases) {
      const NativeBlockFn block = block_at(key);
      if (is_undefined(key, opcode)) {
        EXPECT_EQ(block, nullptr) << fmt::format("{:08x}: {:08x} is undefined", key, opcode);
        continue;
      }
      ASSERT_NE(block, nullptr) << fmt::format("no block for {:08x}: {:08x}", key, opcode);
      // The fourth state points every register into VRAM, where loads and
      // stores (block transfers among them) go word by word through the host.
      for (unsigned s = 0; s < 4; ++s) {
        const std::uint32_t mode = kModes[(key / case_size(key) + s) % 5];
        auto interpreted = base.fork();
        auto native = base.fork();
        ASSERT_TRUE(interpreted && native);
        const std::uint32_t seed = key * 3 + s;
        set_state(*interpreted, key, mode, seed);
        set_state(*native, key, mode, seed);
        if (s == 3) {
          for (gba::Machine* m : {&*interpreted, &*native})
            for (unsigned r = 0; r < 15; ++r) m->cpu.regs[r] = 0x06000000 + 0x1000 * r + 4 * (seed % 0x300);
        }
        if (key_in_ram(key)) {
          poke_iwram(*interpreted, key, opcode, 4);
          poke_iwram(*native, key, opcode, 4);
        }
        interpreted->interpret_one();
        const std::uint32_t next = call(block, *native);
        if (reaches_user_bank(key, opcode)) {
          // The block reaches the user bank through System mode, which
          // refreshes the current mode's own copies of its registers: the
          // machines agree once both are refreshed.
          refresh_bank_copies(interpreted->cpu);
          refresh_bank_copies(native->cpu);
        }
        const std::string what = fmt::format("{:08x}: {:0{}x} {} mode {:02x} seed {}", key, opcode, case_size(key) * 2,
                                             gba::describe(key_is_thumb(key) ? gba::decode_thumb(static_cast<std::uint16_t>(opcode), key & ~1u)
                                                                              : gba::decode_arm(opcode, key)),
                                             mode, seed);
        EXPECT_EQ(next, record_key(*machine_record(&*native))) << what;
        expect_same(*interpreted, *native, what);
        if (::testing::Test::HasFailure()) return;  // one case's report is enough
      }
    }
  }

  static void check_guards();
  static void check_routines();
  static void check_frames();

  static inline std::unique_ptr<testing::ScratchDir> dir_;
  static inline Library* library_ = nullptr;
  static inline std::vector<std::uint8_t> image_;
  static inline std::vector<std::pair<std::uint32_t, std::uint32_t>> arm_, thumb_, ram_;
};

// One test, so that the library is built once per run: every instruction
// block against an interpreter step, the guards of RAM blocks, then the
// routine blocks.
TEST_F(EmitDifferential, BlocksRunLikeTheInterpreter) {
  for (const auto* cases : {&arm_, &thumb_, &ram_}) {
    compare_steps(*cases);
    if (HasFailure()) return;
  }
  check_guards();
  check_routines();
  check_frames();
}

void EmitDifferential::check_guards() {
  SCOPED_TRACE("guards");
  gba::Machine base = base_machine();
  for (const auto& [key, opcode] : ram_) {
    auto native = base.fork();
    ASSERT_TRUE(native);
    set_state(*native, key, 0x1F, key);
    const std::uint32_t other = opcode ^ 0x00100000u;
    poke_iwram(*native, key, other, 4);
    auto before = native->fork();
    ASSERT_TRUE(before);
    const std::uint32_t next = call(block_at(key), *native);
    EXPECT_EQ(next, key);
    expect_same(*before, *native, fmt::format("rejected {:08x}", key));
  }
}

// A routine block against the interpreter stepping until control leaves
// the routine or the host would take over.
void EmitDifferential::check_routines() {
  SCOPED_TRACE("routines");
  gba::Machine base = base_machine();
  struct Run {
    std::string routine;
    std::uint32_t entry;
    std::uint32_t r0;
    std::uint32_t expected_exit;  // key the block returns at (0: not checked)
  };
  const std::vector<Run> runs = {
      {"arm_loop", 0x08200000, 0, 0x08000001},
      {"thumb_call", 0x08300001, 0, 0x08300101},
      {"thumb_call", 0x08300013, 0, 0},
      {"arm_jump_table", 0x08400000, 0, 0x08000001},
      {"arm_jump_table", 0x08400000, 2, 0x08000001},
      {"arm_jump_table", 0x08400000, 3, 0x08000001},
      {"arm_spin", 0x08500000, 0, 0},
      {"ram_loop", 0x03000400, 0, 0x08000001},
      {"ram_self_store", 0x03000500, 0, 0x03000504},
      {"ram_page_store", 0x03000700, 0, 0x08000001},
      {"ewram_copy", 0x02000801, 5, 0x08000001},
      // Entered in the middle, as after a yield: every key is an entry (the
      // count in r1 is then an address, so the loops run until the host
      // takes over at the end of the frame).
      {"arm_loop", 0x08200008, 0, 0},
      {"ram_loop", 0x0300040C, 0, 0},
      {"thumb_call", 0x08300005, 0, 0x08300101},
  };
  for (const Run& run : runs) {
    const RoutineCase& routine = *std::find_if(routine_cases().begin(), routine_cases().end(),
                                               [&](const RoutineCase& c) { return c.name == run.routine; });
    std::set<std::uint32_t> keys;
    auto interpreted = base.fork();
    auto native = base.fork();
    ASSERT_TRUE(interpreted && native);
    for (gba::Machine* m : {&*interpreted, &*native}) {
      std::uint32_t at = key_address(routine.key);
      for (const std::uint32_t op : routine.code) {
        keys.insert(at | (routine.key & 1u));
        if (key_in_ram(routine.key)) poke_ram(*m, at, op, case_size(routine.key));
        at += case_size(routine.key);
      }
      set_state(*m, run.entry, 0x1F, 7);
      m->cpu.regs[0] = run.r0;
      m->cpu.regs[1] = 0x02000100;
      m->cpu.regs[2] = run.routine == "ram_self_store"   ? 0x03000508
                       : run.routine == "ram_page_store" ? 0x03000780
                       : run.routine == "ewram_copy"     ? 0x03008203  // an IWRAM mirror, unaligned
                                                         : 0x02000200;
      if (run.routine == "ewram_copy") m->cpu.regs[1] = 0x0A000101;  // a cartridge mirror, unaligned
      m->cpu.regs[1] = run.routine == "ram_self_store" ? 0xE3A00003 : m->cpu.regs[1];
      m->cpu.regs[13] = 0x03007F00;
      if (key_is_thumb(run.entry)) m->cpu.cpsr |= gba::kThumbBit;
      m->cpu.regs[14] = 0x08000001;
    }
    const NativeBlockFn block = block_at(run.entry);
    ASSERT_NE(block, nullptr) << run.routine;
    const std::uint32_t next = call(block, *native);
    std::uint64_t steps = 0;
    do {
      interpreted->interpret_one();
      ++steps;
    } while (keys.contains(guest_key(*interpreted)) && !native_should_yield_callback(&*interpreted) &&
             !(run.routine == "ram_self_store" && steps == 1));
    const std::string what = fmt::format("{} from {:08x} r0={}", run.routine, run.entry, run.r0);
    if (run.routine == "arm_spin") {
      EXPECT_GT(steps, 1000u) << "the loop ran natively until the host asked";
    }
    EXPECT_EQ(next, guest_key(*interpreted)) << what;
    if (run.expected_exit != 0) {
      EXPECT_EQ(next, run.expected_exit) << what;
    }
    expect_same(*interpreted, *native, what);
  }
}

// Whole frames through the blocks against the interpreter's frames: events
// and interrupts inside routines, and DMA rewriting code while it runs.
void EmitDifferential::check_frames() {
  SCOPED_TRACE("frames");
  struct Frame {
    std::string what;
    std::uint32_t entry;
    void (*setup)(gba::Machine&);
  };
  const std::vector<Frame> frames = {
      // Every HBlank a DMA writes "add r0, r0, #2" over the loop's add.
      {"hblank dma rewrites the running loop", 0x03000600,
       [](gba::Machine& m) {
         m.bus.write32(0x02001000, 0xE2800002);
         m.bus.write32(0x040000B0, 0x02001000);
         m.bus.write32(0x040000B4, 0x03000600);
         m.bus.write32(0x040000B8, 0xA7400001u);  // enabled, HBlank, repeat, words, both fixed, 1 unit
       }},
      // An immediate DMA from an I/O write inside the routine is no event:
      // the routine's own code check catches a copy over it at once.
      {"interrupts inside a routine", 0x08500000,
       [](gba::Machine& m) {
         m.bus.write16(0x04000004, 0x0010);  // HBlank interrupt
         m.bus.write16(0x04000200, 0x0002);
         m.bus.write16(0x04000208, 0x0001);
         m.bus.write32(0x03007FFC, 0x08500000);
         m.cpu.cpsr &= ~gba::kIrqDisable;
       }},
      {"a loop over the frame's events", 0x08500000, [](gba::Machine&) {}},
  };
  gba::Machine base = base_machine();
  for (const Frame& frame : frames) {
    auto interpreted = base.fork();
    auto native = base.fork();
    ASSERT_TRUE(interpreted && native);
    for (gba::Machine* m : {&*interpreted, &*native}) {
      for (const RoutineCase& routine : routine_cases()) {
        if (!key_in_ram(routine.key)) continue;
        std::uint32_t at = key_address(routine.key);
        for (const std::uint32_t op : routine.code) {
          poke_ram(*m, at, op, case_size(routine.key));
          at += case_size(routine.key);
        }
      }
      set_state(*m, frame.entry, 0x1F, 11);
      m->cpu.cpsr = 0x1F | gba::kIrqDisable;
      m->cpu.regs[0] = 0;
      frame.setup(*m);
    }
    std::uint64_t native_calls = 0;
    for (int f = 0; f < 2; ++f) {
      interpreted->run_until_frame(2'000'000);
      run_native_frame(*native, 2'000'000, native_calls);
      expect_same(*interpreted, *native, fmt::format("{}, frame {}", frame.what, f));
    }
    EXPECT_GT(native_calls, 0u) << frame.what;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace corvanta::nativegen
