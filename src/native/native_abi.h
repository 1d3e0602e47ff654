// The binary interface between the game process and its native libraries.
// Host and libraries include this one header; it depends on nothing but the
// standard integer types, so a library can be built on its own.
//
// A native library exports, as data symbols looked up by name:
//   corvanta_native_api_version  uint32_t   optional; when present it must be 1
//   corvanta_native_layout       uint32_t   required; kNativeLayout (below)
//   corvanta_native_rescue_v1    uint32_t   optional; 1 marks a one-instruction
//                                           library (every block covers exactly
//                                           one guest instruction)
//   corvanta_native_table_form   uint32_t   required; kNativeTableForm (below)
//   rcg_blocks                   BlockRecord[]  required; the block table
//   rcg_block_count              uint64_t   required; records in rcg_blocks,
//                                           at most kMaxNativeBlocks
//
// A block is called as block(table, machine) with the platform's C calling
// convention and returns the guest key at which execution continues (guest
// address | 1 for Thumb code). Through `machine` a block reads and writes only
// the 17-word MachineRecord prefix directly; everything else of the machine
// (banked registers, SPSRs, memory, devices, the clock) it reaches only
// through the slots of the table.
//
// Rules for r15 (MachineRecord::regs[15]) that the host relies on:
//   - when a block returns, r15 holds the address of the next guest
//     instruction and CPSR bit 5 its state;
//   - when a block calls read16 or read32, r15 holds the address of the guest
//     instruction performing the read (the host compares it with fixed code
//     addresses);
//   - when a block calls dispatch, swi, should_yield, read_psr or write_psr,
//     r15 and CPSR describe the current guest state. For swi this means r15
//     holds the SWI instruction's own address, not the return address: a BIOS
//     call that waits (an interrupt wait) resumes there, and swi returns that
//     key instead of the return address it was given;
//   - a block whose guard rejected it (verify_block_hash answered false)
//     returns without changing r15 or CPSR bit 5. A one-instruction block
//     remembers the page generation its bytes failed under and, while the
//     page keeps it, rejects at once: it sets the flag behind
//     NativeView::rejected itself and returns the same way, with no check.
// Cycles: a block charges exactly what the interpreter would charge for each
// instruction, after that instruction's bus accesses: it moves the clock of
// the NativeView on itself and calls add_cycles (with 0) once the clock
// reaches the earlier of the next event and the next sample, as the bus's
// own add_cycles would run them there.
//
// NativeView: the machine's fast-path data, kNativeViewOffset bytes into the
// machine, refreshed by the host before every top-level block call. Through
// it a block reads the cartridge image and reads and writes the work RAMs
// directly (a write sets the page's generation to *write_stamp), and keeps
// the clock. A block holding the clock in a local stores it back before any
// host call and reloads clock and deadline after it. A library built for
// this layout exports corvanta_native_layout = kNativeLayout; the host
// refuses a library whose value differs or that lacks the export.
//
// Chaining: while NativeView::chain holds the host's direct table (else
// kNoChain, where no key has a block), a one-instruction block whose
// step called no host slot (so no event ran: the clock is below the next
// deadline, no interrupt was raised, nothing the host watches changed) may
// go on to the next key's block instead of returning, when that block is
// the one chain[] holds for the key (its only candidate, no hook there). It
// counts each such step in NativeView::chained. A chained block may reject
// as a called one does; r15 then holds its key. While kFastChain is set as
// well, every key of chain[] holds the one block its library has there, so
// a block may go on to a block of its own library it knows to be the next
// key's without the lookup; so may one whose next key lies in a slot whose
// bit of kFastChainSlots is set.
//
// Direct calls (ordinary libraries): while kFastCalls is set, a routine at a
// BL whose target is another routine of the same library calls that
// routine's block itself, with r15 at the target; when it answers the BL's
// return key and should_yield says no, the caller goes on there. A callee
// that rejected (the flag behind NativeView::rejected set) is treated as an
// exit at its key, with the flag cleared, so the host runs that key's
// candidates as the next step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gba {
struct Machine;
}

namespace corvanta {

// The machine record as native code sees it: the first 68 bytes of the
// machine, r0-r15 then the CPSR.
struct MachineRecord {
  std::uint32_t regs[16];
  std::uint32_t cpsr;
};
static_assert(sizeof(MachineRecord) == 68);
static_assert(offsetof(MachineRecord, regs) == 0);
static_assert(offsetof(MachineRecord, cpsr) == 64);

// The prefix of the machine record that a block may touch directly.
inline MachineRecord* machine_record(gba::Machine* machine) { return reinterpret_cast<MachineRecord*>(machine); }

inline constexpr std::uint32_t kGuestThumbBit = 1u << 5;

// Guest key of the record's current position: r15 | T.
inline std::uint32_t record_key(const MachineRecord& r) { return r.regs[15] | ((r.cpsr >> 5) & 1u); }

struct NativeCallbackTable;

extern "C" {
using NativeBlockFn = std::uint32_t (*)(const NativeCallbackTable* table, gba::Machine* machine);

using NativeDispatchFn = std::uint32_t (*)(gba::Machine* machine);
using NativeReadFn = std::uint32_t (*)(gba::Machine* machine, std::uint32_t address);
using NativeWriteFn = void (*)(gba::Machine* machine, std::uint32_t address, std::uint32_t value);
using NativeAddCyclesFn = void (*)(gba::Machine* machine, std::uint32_t cycles);
using NativeVerifyHashFn = bool (*)(gba::Machine* machine, std::uint32_t address, std::uint32_t length,
                                    std::uint64_t expected);
using NativeShouldYieldFn = bool (*)(gba::Machine* machine);
// which: 0 = CPSR, non-zero = SPSR of the current mode.
using NativeReadPsrFn = std::uint32_t (*)(gba::Machine* machine, std::uint32_t which);
// field_mask bits 0-3 select the control, extension, status and flag bytes.
using NativeWritePsrFn = void (*)(gba::Machine* machine, std::uint32_t which, std::uint32_t field_mask,
                                  std::uint32_t value);
// Runs BIOS call `number`; returns the guest key at which execution continues.
using NativeSwiFn = std::uint32_t (*)(gba::Machine* machine, std::uint32_t number, std::uint32_t return_address,
                                      std::uint32_t cycles);
}

// The 13 host entry points handed to every block call, in this order.
struct NativeCallbackTable {
  NativeDispatchFn dispatch;           // 0: run the instruction at r15 natively or interpreted
  NativeReadFn read8;                  // 1: zero-extended byte
  NativeReadFn read16;                 // 2: zero-extended halfword
  NativeReadFn read32;                 // 3
  NativeWriteFn write8;                // 4: low 8 bits of the value
  NativeWriteFn write16;               // 5: low 16 bits
  NativeWriteFn write32;               // 6
  NativeAddCyclesFn add_cycles;        // 7
  NativeVerifyHashFn verify_block_hash;  // 8: the guest bytes still hash to the value
  NativeShouldYieldFn should_yield;    // 9: native code must return to the host
  NativeReadPsrFn read_psr;            // 10
  NativeWritePsrFn write_psr;          // 11
  NativeSwiFn swi;                     // 12
};
static_assert(sizeof(NativeCallbackTable) == 13 * sizeof(void*));
static_assert(sizeof(void*) == 8, "the interface is defined for 64-bit hosts");
static_assert(offsetof(NativeCallbackTable, dispatch) == 0);
static_assert(offsetof(NativeCallbackTable, read8) == 8);
static_assert(offsetof(NativeCallbackTable, read16) == 16);
static_assert(offsetof(NativeCallbackTable, read32) == 24);
static_assert(offsetof(NativeCallbackTable, write8) == 32);
static_assert(offsetof(NativeCallbackTable, write16) == 40);
static_assert(offsetof(NativeCallbackTable, write32) == 48);
static_assert(offsetof(NativeCallbackTable, add_cycles) == 56);
static_assert(offsetof(NativeCallbackTable, verify_block_hash) == 64);
static_assert(offsetof(NativeCallbackTable, should_yield) == 72);
static_assert(offsetof(NativeCallbackTable, read_psr) == 80);
static_assert(offsetof(NativeCallbackTable, write_psr) == 88);
static_assert(offsetof(NativeCallbackTable, swi) == 96);

// One entry of rcg_blocks: 16 bytes, little-endian, records back to back.
// The entry point is stored as its distance from the table's first record,
// so the table is constant data the loader never relocates (for half a
// million records that would be a write to every page of it at each start).
struct BlockRecord {
  std::uint32_t key;       // guest key of the block's first instruction
  std::uint32_t reserved;  // never read by the host
  std::int64_t entry;      // entry point's address minus the address of rcg_blocks
};
static_assert(sizeof(BlockRecord) == 16);
static_assert(offsetof(BlockRecord, key) == 0);
static_assert(offsetof(BlockRecord, reserved) == 4);
static_assert(offsetof(BlockRecord, entry) == 8);
// The entry point of a record whose entry is a distance from `base`.
inline NativeBlockFn block_entry(const void* base, const BlockRecord& record) {
  return reinterpret_cast<NativeBlockFn>(reinterpret_cast<std::uintptr_t>(base) +
                                         static_cast<std::uintptr_t>(record.entry));
}
// The form of rcg_blocks, exported by libraries as corvanta_native_table_form:
// entries as distances from the table. A library without the export holds
// absolute addresses (an older form) and is refused.
inline constexpr std::uint32_t kNativeTableForm = 2;

// One range of the host's direct table: for keys base, base + 2, ... the
// block that is the key's only candidate and that no hook watches, else
// null. The table is 32 ranges, by slot: bits 24-27 of the key times two,
// plus its Thumb bit.
struct DirectRange {
  NativeBlockFn* blocks;
  std::uint32_t base;
  std::uint32_t count;
};
static_assert(sizeof(DirectRange) == 16);
inline constexpr std::uint32_t direct_slot(std::uint32_t key) { return ((key >> 23) & 0x1E) | (key & 1); }
// A direct table without blocks: the view's `chain` when none may be
// chained to, so that a block's lookup needs no test of its own.
inline constexpr DirectRange kNoChain[32]{};
// The direct table's block for `key`, or null.
inline NativeBlockFn direct_block(const DirectRange* table, std::uint32_t key) {
  const DirectRange& range = table[direct_slot(key)];
  const std::uint32_t index = (key - range.base) >> 1;
  return index < range.count ? range.blocks[index] : nullptr;
}

// The machine's fast-path data for native code (see the top of this file).
struct NativeView {
  std::uint8_t* ewram;                 // 256 KiB
  std::uint8_t* iwram;                 // 32 KiB
  const std::uint8_t* rom;             // the cartridge image
  std::uint32_t rom_size;              // its bytes
  // Bits of what a block may do directly rather than through the table's
  // slots (the runner may replace slots with hooks that must see every
  // access): kFastReads (work RAM and cartridge reads), kFastWrites (work
  // RAM writes).
  std::uint32_t fast;
  std::uint64_t* clock;                // machine clock in cycles
  const std::uint64_t* next_event;     // clock of the next event
  const std::uint64_t* audio_cursor;   // clock of the next sample
  std::uint64_t* page_generation;      // kEwramPages EWRAM pages, then kIwramPages IWRAM pages
  const std::uint64_t* write_stamp;    // the generation a write gives its page
  // The calling thread's flag of a rejected native call: a block that calls
  // another directly (kFastCalls) and sees it set clears it and returns.
  bool* rejected;
  // Direct calls in progress; a block makes one only below kMaxDirectCalls.
  std::uint32_t direct_calls;
  // Steps a block ran after the one the host called, by going on to the
  // next key's block itself (see `chain`); the host zeroes it before the call.
  std::uint32_t chained;
  // The host's direct table while a block may go on to the next key's block
  // rather than return, else kNoChain, in which every key has no block (see
  // "Chaining" above).
  const DirectRange* chain;
};
static_assert(sizeof(NativeView) == 96);
inline constexpr std::uint32_t kFastReads = 1;
inline constexpr std::uint32_t kFastWrites = 2;
// A routine may call the routine at a BL's target directly and go on at
// the return address when it comes back there, as the host's loop would
// have run it: given when no hook watches any key and nothing asks for
// every call (block checks, scene replay, a pending capture).
inline constexpr std::uint32_t kFastCalls = 4;
inline constexpr std::uint32_t kMaxDirectCalls = 32;
// Set with `chain` while every key of the direct table holds its library's
// own block: no key named twice by the libraries, none cleared for a hook
// (see "Chaining" above).
inline constexpr std::uint32_t kFastChain = 8;
// Bit s of bits 16-31 (the slots of keys 0x08000000 to 0x0FFFFFFF), set with
// `chain` while every key of direct slot s holds its library's own block:
// kFastChain for one slot, so that the cartridge's blocks skip the lookup
// while a work RAM key is named twice or cleared.
inline constexpr std::uint32_t kFastChainSlots = 0xFFFF0000u;
// The bit of kFastChainSlots that covers `key`, 0 for a key outside them.
inline constexpr std::uint32_t fast_chain_bit(std::uint32_t key) {
  return key >= 0x08000000u && key < 0x10000000u ? 1u << direct_slot(key) : 0u;
}

// Work RAM pages of 2^kRamPageShift bytes. A page's generation changes with
// every write to it, from any source; a generation value is never reused, by
// any machine, for other bytes of the same page. So a block that verified
// its bytes under generation G needs no new check while the page keeps G.
inline constexpr std::uint32_t kRamPageShift = 8;
inline constexpr std::uint32_t kEwramPages = 0x40000u >> kRamPageShift;
inline constexpr std::uint32_t kIwramPages = 0x8000u >> kRamPageShift;
inline constexpr std::size_t kNativeViewOffset = 192;

// Tag of the NativeView layout, exported by libraries as corvanta_native_layout.
inline constexpr std::uint32_t kNativeLayout =
    0x4E560000u | static_cast<std::uint32_t>((kNativeViewOffset << 4) ^ sizeof(NativeView) ^ (kRamPageShift << 12));

inline NativeView& native_view(gba::Machine* machine) {
  return *reinterpret_cast<NativeView*>(reinterpret_cast<char*>(machine) + kNativeViewOffset);
}

inline constexpr std::uint64_t kMaxNativeBlocks = 1'000'000;
inline constexpr std::uint32_t kNativeApiVersion = 1;

}  // namespace corvanta
