// Small stand-in libraries for the loader's and the host's edge cases, one
// source compiled once per variant with these definitions:
//   API_VERSION n      export corvanta_native_api_version = n
//   RESCUE n           export corvanta_native_rescue_v1 = n
//   LAYOUT n           export corvanta_native_layout = n (default: kNativeLayout)
//   NO_LAYOUT          no corvanta_native_layout export
//   FORM n             export corvanta_native_table_form = n (default: kNativeTableForm)
//   NO_FORM            no corvanta_native_table_form export
//   BLOCK_COUNT n      export rcg_block_count = n (default: the table's size)
//   ZERO_BLOCKS n      rcg_blocks is n zero records (no code behind them)
//   NO_BLOCKS          no rcg_blocks export
//   NO_COUNT           no rcg_block_count export
//   MARK n             the table's blocks tag the machine record with n
//   ENTRY_BLOCK f      the table is one block f at the cartridge's entry
//                      (0x08000000, ARM), for headless runs of any cartridge
// Otherwise, without ZERO_BLOCKS, the table holds the blocks below, and
// rcg_expected_entries their addresses as the loader must find them. The
// tables are assembler data as the generator writes them: entries as
// distances from the table.
#include <cstdint>

#include "src/native/native_abi.h"

#define EXPORT __attribute__((visibility("default")))

using corvanta::BlockRecord;
using corvanta::MachineRecord;
using corvanta::NativeCallbackTable;

#ifndef MARK
#define MARK 0
#endif

namespace {

// The blocks are kept ([[gnu::used]]): only the assembler table below names them.

// Leaves MARK in r0 and the previous r0 in r1, so tests see which library's
// block ran and in which order; then moves on by one ARM instruction.
extern "C" [[gnu::used]] std::uint32_t mark_block(const NativeCallbackTable* t, gba::Machine* m) {
  MachineRecord& r = *corvanta::machine_record(m);
  r.regs[1] = r.regs[0];
  r.regs[0] = MARK;
  r.regs[15] += 4;
  t->add_cycles(m, 1);
  return corvanta::record_key(r);
}

// Checks 4 bytes at 0x03000000 against a hash they cannot have and gives the
// instruction back (a rejected block leaves r15 alone).
extern "C" [[gnu::used]] std::uint32_t failing_guard_block(const NativeCallbackTable* t, gba::Machine* m) {
  MachineRecord& r = *corvanta::machine_record(m);
  if (!t->verify_block_hash(m, 0x03000000u, 4, 0)) return corvanta::record_key(r);
  r.regs[15] += 4;
  return corvanta::record_key(r);
}

// Moves r15 on before its guard fails: a faulty block the host must catch.
extern "C" [[gnu::used]] std::uint32_t moving_reject_block(const NativeCallbackTable* t, gba::Machine* m) {
  MachineRecord& r = *corvanta::machine_record(m);
  r.regs[15] += 4;
  t->verify_block_hash(m, 0x03000000u, 4, 0);
  return corvanta::record_key(r);
}

// Accepts the call and leaves everything as it was, charging no cycles: a
// faulty block that keeps the guest from ever reaching the frame's end.
extern "C" [[gnu::used]] std::uint32_t stall_block(const NativeCallbackTable*, gba::Machine* m) {
  return corvanta::record_key(*corvanta::machine_record(m));
}

}  // namespace

extern "C" {

#ifdef API_VERSION
EXPORT extern const std::uint32_t corvanta_native_api_version = API_VERSION;
#endif
#ifndef NO_LAYOUT
#ifndef LAYOUT
#define LAYOUT corvanta::kNativeLayout
#endif
EXPORT extern const std::uint32_t corvanta_native_layout = LAYOUT;
#endif
#ifdef RESCUE
EXPORT extern const std::uint32_t corvanta_native_rescue_v1 = RESCUE;
#endif

#ifndef NO_FORM
#ifndef FORM
#define FORM corvanta::kNativeTableForm
#endif
EXPORT extern const std::uint32_t corvanta_native_table_form = FORM;
#endif

#define ROW(k, f) ROW_(k, f)
#define ROW_(k, f) ".long " #k ", 0\n.quad " #f " - rcg_blocks\n"
#define TABLE(bytes, rows)                                                                            \
  asm(".pushsection .rodata,\"a\"\n.balign 8\n.globl rcg_blocks\n.type rcg_blocks, %object\nrcg_blocks:\n" rows \
      ".size rcg_blocks, " #bytes "\n.popsection\n")

#ifndef NO_BLOCKS
#ifdef ENTRY_BLOCK
TABLE(16, ROW(0x08000000, ENTRY_BLOCK));
#elif defined(ZERO_BLOCKS)
EXPORT BlockRecord rcg_blocks[ZERO_BLOCKS];
#else
// A cartridge key and an IWRAM key (twice), then the two guard cases.
TABLE(80, ROW(0x08000200, mark_block) ROW(0x03000100, mark_block) ROW(0x03000100, mark_block)
              ROW(0x08000300, failing_guard_block) ROW(0x08000400, moving_reject_block));
EXPORT extern const corvanta::NativeBlockFn rcg_expected_entries[] = {
    mark_block, mark_block, mark_block, failing_guard_block, moving_reject_block};
#endif
#endif

#ifndef NO_COUNT
#ifdef BLOCK_COUNT
EXPORT extern const std::uint64_t rcg_block_count = BLOCK_COUNT;
#elif defined(ENTRY_BLOCK)
EXPORT extern const std::uint64_t rcg_block_count = 1;
#elif defined(ZERO_BLOCKS)
EXPORT extern const std::uint64_t rcg_block_count = ZERO_BLOCKS;
#else
EXPORT extern const std::uint64_t rcg_block_count = 5;
#endif
#endif
}
