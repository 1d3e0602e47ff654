#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/native/native_host.h"
#include "src/native/native_libraries.h"
#include "src/wideview/building_projection.h"
#include "src/wideview/wide_geometry.h"
#include "src/wideview/scene_replay.h"
#include "tests/wideview/building_pass.h"

namespace corvanta {
namespace {

using namespace pass_fixture;

// ---- Stand-in one-instruction native code ----

void set_pc(gba::Machine& m, std::uint32_t key) {
  // Bit 0 of a key is the Thumb state and not part of the address: 0x08000101 gives PC 0x08000100
  // with the Thumb bit set, while an even key clears that bit.
  m.cpu.regs[15] = key & ~1u;
  m.cpu.cpsr = (key & 1) ? (m.cpu.cpsr | gba::kThumbBit) : (m.cpu.cpsr & ~gba::kThumbBit);
}

// Counts r0 down; moves on by one Thumb instruction when it reaches 0.
std::uint32_t countdown_block(const NativeCallbackTable* t, gba::Machine* m) {
  // The PC stays on the same key until the count runs out, so a start value of n, which must be at
  // least 1, takes exactly n calls to reach the next key.
  if (--m->cpu.regs[0] == 0) m->cpu.regs[15] += 2;
  t->add_cycles(m, 1);
  return guest_key(*m);
}
// Declines the key by going back through dispatch with the machine untouched, which lets the
// caller try another candidate.
std::uint32_t give_back_block(const NativeCallbackTable* t, gba::Machine* m) { return t->dispatch(m); }
// Breaks the rule for declining: the clock has already moved when the block gives back, so another
// candidate would start from a changed machine.
std::uint32_t clock_then_give_back_block(const NativeCallbackTable* t, gba::Machine* m) {
  t->add_cycles(m, 1);
  return t->dispatch(m);
}
std::uint32_t step_block(const NativeCallbackTable* t, gba::Machine* m) {
  m->cpu.regs[15] += 2;
  t->add_cycles(m, 1);
  return guest_key(*m);
}

// An odd key, so Thumb code at 0x08000100; one step leads to 0x08000103.
constexpr std::uint32_t kLoopKey = 0x08000101;

// A key may be listed more than once, which gives it several candidates. finish comes after the
// last append and before the map is used.
RescueMap map_of(std::vector<std::pair<std::uint32_t, NativeBlockFn>> entries) {
  RescueMap map;
  for (auto [key, entry] : entries) map.append(key, entry);
  map.finish();
  return map;
}

gba::Machine loop_machine(std::uint32_t count) {
  WideviewGuest g = testing::make_wideview_guest();
  set_pc(g.m, kLoopKey);
  g.m.cpu.regs[0] = count;
  // The machine is a member of the local guest, so it is not moved implicitly on return.
  return std::move(g.m);
}

// Each row makes a single fork_native call. An empty error means success, and key_after shows
// whether the machine moved.
TEST(ForkNative, Texts) {
  struct Case {
    const char* name;
    RescueMap map;
    std::function<void(gba::Machine&)> state;
    std::string error;
    std::uint32_t key_after;
  };
  // An enabled interrupt is pending, which ends HALT on the GBA even with the master enable off,
  // but the CPU can't enter the handler and would go on with the next instruction.
  auto halted_masked = [](gba::Machine& m) {
    m.bus.halted = true;
    m.bus.reg_ie = 1;
    m.bus.reg_if = 1;
    m.bus.ime = false;
  };
  std::vector<Case> cases;
  cases.push_back({"native miss", map_of({}), [](auto&) {}, "Fork native miss 08000101", kLoopKey});
  cases.push_back({"every candidate gives back", map_of({{kLoopKey, give_back_block}, {kLoopKey, give_back_block}}),
                   [](auto&) {}, "Fork has no accepted native variant 08000101", kLoopKey});
  // This row must fail outright and not as a missing variant, because the clock no longer matches
  // its value before the call.
  cases.push_back({"clock moved before giving back", map_of({{kLoopKey, clock_then_give_back_block}}), [](auto&) {},
                   "Fork rejected candidate changed PC/clock", kLoopKey});
  // The first candidate declines cleanly, so the second one runs and moves the PC on by one Thumb
  // instruction.
  cases.push_back({"second candidate runs", map_of({{kLoopKey, give_back_block}, {kLoopKey, step_block}}),
                   [](auto&) {}, "", kLoopKey + 2});
  cases.push_back({"halt wake with the interrupt masked", map_of({{kLoopKey, step_block}}), halted_masked,
                   "Fork would interpret an instruction on HALT wake", kLoopKey});
  cases.push_back({"halt wake with the I bit set", map_of({{kLoopKey, step_block}}),
                   [&](gba::Machine& m) {
                     halted_masked(m);
                     m.bus.ime = true;
                     m.cpu.cpsr |= gba::kIrqDisable;
                   },
                   "Fork would interpret an instruction on HALT wake", kLoopKey});
  // The map is empty, so success shows that a halted machine with nothing pending waits without
  // looking up a block; otherwise this would be a native miss.
  cases.push_back({"halt wait without interrupt", map_of({}), [](gba::Machine& m) { m.bus.halted = true; }, "",
                   kLoopKey});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    gba::Machine m = loop_machine(1);
    c.state(m);
    auto r = fork_native(m, fork_callback_table(), c.map);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
    EXPECT_EQ(guest_key(m), c.key_after);
  }
}

TEST(ForkNative, Budgets) {
  const RescueMap map = map_of({{kLoopKey, countdown_block}});
  struct Case {
    std::uint32_t steps;
    const char* error;
  };
  // The loop takes as many steps as its count, so these rows sit on either side of the limit:
  // 999999 steps reach the target, while a run needing 1000000 is refused.
  for (const Case c : {Case{999999, ""}, Case{1000000, "Presentation geometry exceeded budget"}}) {
    SCOPED_TRACE(c.steps);
    gba::Machine m = loop_machine(c.steps);
    BuildingCapture state = new_building_capture(false, nullptr);
    auto r = run_presentation_geometry(m, kLoopKey + 2, map, 0, state);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
  }
  // run_presentation_span takes no map, so the block has to be registered as a rescue block for it
  // to be found.
  register_rescue_block(kLoopKey, countdown_block);
  for (const Case c : {Case{199999, ""}, Case{200000, "Presentation span exceeded budget"}}) {
    SCOPED_TRACE(c.steps);
    gba::Machine m = loop_machine(c.steps);
    auto r = run_presentation_span(m, kLoopKey + 2);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
    // Interrupts are left disabled whether the span reached its target or ran out of budget.
    EXPECT_NE(m.cpu.cpsr & gba::kIrqDisable, 0u);
  }
  gba::Machine halted = loop_machine(5);
  halted.bus.halted = true;
  // A halted machine is refused at once with its own text instead of using up the budget.
  EXPECT_EQ(run_presentation_span(halted, kLoopKey + 2).error().message, "Presentation span halted");
  clear_rescue_map();
}

TEST(WideGeometry, ScaleDelta) {
  struct Case {
    std::int32_t scale;
    std::int32_t d;  // 0: invalid
  };
  // The delta is inversely proportional to the scale: doubling 0x10000 to 0x20000 halves 1463638
  // to 731819. Zero and negative scales are refused.
  for (const Case c : {Case{0x10000, 1463638}, Case{0x20000, 731819}, Case{0, 0}, Case{-0x10000, 0}}) {
    SCOPED_TRACE(c.scale);
    WideviewGuest g = testing::make_wideview_guest();
    g.put32(0x03000060, static_cast<std::uint32_t>(c.scale));
    auto d = wide_scale_delta(g.m);
    if (c.d == 0) {
      EXPECT_EQ(d.error().message, "Invalid wide building scale");
    } else {
      EXPECT_EQ(*d, c.d);
    }
  }
}

// ---- The scripted pass on a fork ----

// The script: at each key, the stand-in block sets the registers of the
// next step and jumps there. Read-only once built, so the worker may use it.
const std::map<std::uint32_t, Step>* g_next = nullptr;

std::uint32_t script_block(const NativeCallbackTable* t, gba::Machine* m) {
  // The entry stored under a key is the step that follows it. A key outside the script makes at()
  // throw instead of passing unnoticed.
  const Step& next = g_next->at(guest_key(*m));
  for (auto [r, v] : next.regs) m->cpu.regs[static_cast<std::size_t>(r)] = v;
  set_pc(*m, next.key);
  t->add_cycles(m, 1);
  return guest_key(*m);
}

// The same steps without a host call, going on to the next key's block while
// the host's direct table holds one, as one-instruction blocks do.
std::uint64_t g_chained_calls = 0;
// Leaving out add_cycles means the clock does not advance as in script_block, so a comparison of
// the two has to leave the clock out.
std::uint32_t chaining_script_block(const NativeCallbackTable* t, gba::Machine* m) {
  const Step& next = g_next->at(guest_key(*m));
  for (auto [r, v] : next.regs) m->cpu.regs[static_cast<std::size_t>(r)] = v;
  set_pc(*m, next.key);
  NativeView& view = native_view(m);
  const NativeBlockFn block = direct_block(view.chain, guest_key(*m));
  // A key without a direct block hands control back to the host, which is how the pass gets to act
  // at the keys it cares about.
  if (block == nullptr) return guest_key(*m);
  ++view.chained;
  ++g_chained_calls;
  // Each chained block is a nested call, so the key returned is the one where the last block of
  // the chain stopped.
  return block(t, m);
}

constexpr std::uint32_t kCullKey = 0x0800D319;

// The pass from the wide request to its end, through the culling window.
struct ScriptedPass {
  // Maps each key to the step after it, while keys lists the same keys in the order they are
  // visited. The end key is only ever a destination, so it gets no block.
  std::map<std::uint32_t, Step> next;
  std::vector<std::uint32_t> keys;

  // With `fillers`, a step at a key where the pass does nothing comes
  // before each step but the first, carrying that step's registers (not
  // after the material-table routine, which the pass skips to r14).
  explicit ScriptedPass(bool fillers = false) {
    std::vector<Step> steps = full_pass();
    // This index counts from the start of full_pass(), so the edit must come before the insertion
    // below, which moves every step up by one.
    steps[7].regs[14] = 0x0800E249;  // the material-table routine is skipped to r14
    steps.insert(steps.begin(), Step{kCullKey, {}, {}});
    steps.push_back(Step{kWidePassEndKey, {}, {}});
    if (fillers)
      for (std::size_t i = steps.size() - 1; i > 0; --i) {
        if (steps[i - 1].key == 0x0800DB65) continue;
        // The index makes each filler key distinct and the low bit keeps it Thumb: i = 3 gives
        // 0x08020007.
        const std::uint32_t filler = 0x08020001 + 2 * static_cast<std::uint32_t>(i);
        // Going from the back leaves the indexes still to be visited unchanged by the insertion.
        steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(i), Step{filler, steps[i].regs, {}});
        // The real step has moved to i + 1. Its registers were already loaded on arrival at the
        // filler, so it is cleared here and the values are the same when its key is reached.
        steps[i + 1].regs.clear();
      }
    keys.push_back(kWideRequestKey);
    // The request key is where the machine starts; its block leads to the first step, the culling
    // key.
    next[kWideRequestKey] = steps[0];
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
      keys.push_back(steps[i].key);
      next[steps[i].key] = steps[i + 1];
    }
    // The global points into this object, so it must stay where it is, and a second ScriptedPass
    // alive at the same time would take over the script and clear it when destroyed.
    g_next = &next;
  }
  ~ScriptedPass() { g_next = nullptr; }

  // The same keys can be served by either the stepping or the chaining block, so both kinds of run
  // follow one script.
  RescueMap map(NativeBlockFn block = script_block) const {
    RescueMap m;
    for (std::uint32_t k : keys) m.append(k, block);
    m.finish();
    return m;
  }
  void register_on_this_thread() const {
    for (std::uint32_t k : keys) register_rescue_block(k, script_block);
  }
};

// The live machine just before the guest's building pass.
WideviewGuest pass_guest() {
  WideviewGuest g = prepared_guest();
  g.put32(0x03000020, kQuadDescriptor);
  // This is the scale word read by wide_scale_delta; 0x10000 gives the delta of 1463638 used by
  // the tests below.
  g.put32(0x03000060, 0x10000);
  // The first of these two words is the culling bound that the pass lowers by the delta.
  g.put_words(0x03000084, {100, 200});
  set_pc(g.m, kWideRequestKey);
  return g;
}

TEST(WideGeometry, RunWidensTheCullingWindowAndRecordsThePass) {
  ScriptedPass pass;
  WideviewGuest g = pass_guest();
  BuildingCapture state = new_building_capture(false, nullptr);
  state.scene.wide = state.scene.geometry_only = true;
  ASSERT_TRUE(run_presentation_geometry(g.m, kWidePassEndKey, pass.map(), 1463638, state));
  // Puts the little-endian word at IWRAM offset 0x84 together: the stored 100 less 1463638 is
  // -1463538, so the bound goes negative and has to be read as signed.
  EXPECT_EQ(static_cast<std::int32_t>(g.m.bus.iwram[0x84] | g.m.bus.iwram[0x85] << 8 | g.m.bus.iwram[0x86] << 16 |
                                      g.m.bus.iwram[0x87] << 24),
            100 - 1463638);
  EXPECT_EQ(state.scene.faces.size(), 1u);
  EXPECT_EQ(state.scene.quad_checks.size(), 1u);
  EXPECT_EQ(state.projections_done, 1u);
  EXPECT_EQ(state.scene.face_materials.size(), 1u);
  EXPECT_NE(g.m.cpu.cpsr & gba::kIrqDisable, 0u);
}

bool same_scene(const BuildingScene& a, const BuildingScene& b);

TEST(WideGeometry, ChainedBlocksStopWhereThePassActs) {
  // The fillers are keys where the pass does nothing, which gives the chaining blocks stretches to
  // run through without returning to the host.
  const ScriptedPass pass(true);
  const std::uint32_t d = 1463638;
  auto run = [&](NativeBlockFn block, std::uint32_t target) {
    WideviewGuest g = pass_guest();
    BuildingCapture state = new_building_capture(false, nullptr);
    state.scene.wide = state.scene.geometry_only = true;
    const RescueMap map = pass.map(block);
    EXPECT_TRUE(run_presentation_geometry(g.m, target, map, d, state));
    return std::pair{std::move(g), std::move(state)};
  };
  // Every key of the pass as the target: the chained run stops there as
  // the stepped one does, with the same machine and the same capture.
  for (const std::uint32_t target : pass.keys) {
    SCOPED_TRACE(fmt::format("{:08x}", target));
    // The first target is the key the machine already stands on. The script never comes back to
    // it, so that run has to end before taking a step.
    auto [stepped, stepped_state] = run(script_block, target);
    g_chained_calls = 0;
    auto [chained, chained_state] = run(chaining_script_block, target);
    EXPECT_EQ(guest_key(chained.m), target);
    // Registers and IWRAM must agree at every target; a chain that ran past a key where the pass
    // acts would show up here or in the capture.
    EXPECT_EQ(chained.m.cpu.regs, stepped.m.cpu.regs);
    EXPECT_EQ(chained.m.bus.iwram, stepped.m.bus.iwram);
    EXPECT_TRUE(same_scene(chained_state.scene, stepped_state.scene));
    EXPECT_EQ(chained_state.projections_done, stepped_state.projections_done);
  }
  auto [whole, state] = run(chaining_script_block, kWidePassEndKey);
  // Shows that chaining really took place; without it the comparisons above would only have set
  // one stepped run against another.
  EXPECT_GT(g_chained_calls, 0u);
  EXPECT_EQ(state.scene.faces.size(), 1u);
}

bool same_scene(const BuildingScene& a, const BuildingScene& b) {
  // The face counts are compared first, because the loop below indexes both lists with one
  // counter.
  if (a.faces.size() != b.faces.size() || a.quad_checks != b.quad_checks || a.face_materials != b.face_materials ||
      a.wide != b.wide || a.geometry_only != b.geometry_only || a.palette != b.palette)
    return false;
  for (std::size_t i = 0; i < a.faces.size(); ++i) {
    // Textures are compared by content and only when both faces have one. Vertices count as equal
    // when their x and u agree.
    const BuildingFace &f = a.faces[i], &h = b.faces[i];
    if (f.uvs != h.uvs || f.source != h.source || f.vertices.size() != h.vertices.size() ||
        has_texture(f) != has_texture(h) || (has_texture(f) && *f.texture != *h.texture))
      return false;
    for (std::size_t k = 0; k < f.vertices.size(); ++k)
      if (f.vertices[k].x != h.vertices[k].x || f.vertices[k].u != h.vertices[k].u) return false;
  }
  return true;
}

// Holds full copies of the CPU and both work RAMs, so a later change to the machine can't alter
// the snapshot it is compared with.
struct MachineState {
  gba::Cpu cpu;
  std::vector<std::uint8_t> ewram, iwram;
  std::uint64_t clock;
  bool operator==(const MachineState&) const = default;
};
MachineState state_of(const gba::Machine& m) { return {m.cpu, m.bus.ewram, m.bus.iwram, m.bus.clock}; }

TEST(WideGeometry, WorkerAndInlineGiveTheSameScene) {
  ScriptedPass pass;
  pass.register_on_this_thread();
  std::vector<BuildingScene> scenes;
  // Two processors give a worker thread, while one gives a null worker, which makes the hook
  // compute the pass inline.
  for (unsigned processors : {2u, 1u}) {
    SCOPED_TRACE(processors);
    auto worker = spawn_wide_geometry_worker(processors);
    EXPECT_EQ(worker != nullptr, processors == 2);
    WideviewGuest g = pass_guest();
    const MachineState before = state_of(g.m);
    BuildingCapture capture = new_building_capture(true, worker);
    ASSERT_TRUE(building_capture_hook(capture, g.m, kWideRequestKey));
    EXPECT_EQ(capture.wide_reply != nullptr, processors == 2);
    EXPECT_TRUE(state_of(g.m) == before);  // the live machine never moves
    // The main thread interprets on while the worker steps the fork.
    for (int i = 0; i < 5000; ++i) g.m.step();
    // Waits for the worker's answer in the first round. In the inline round there is no reply
    // channel, and the call leaves the finished scene in place.
    receive_wide_geometry(capture);
    // front() is evaluated only if the expectation fails, and then the list is not empty.
    EXPECT_TRUE(capture.objects.wide_failures.empty()) << capture.objects.wide_failures.front();
    ASSERT_TRUE(capture.wide_scene);
    EXPECT_TRUE(capture.wide_scene->geometry_only);
    EXPECT_EQ(capture.wide_scene->faces.size(), 1u);
    scenes.push_back(std::move(*capture.wide_scene));
  }
  EXPECT_TRUE(same_scene(scenes[0], scenes[1]));
  clear_rescue_map();
}

TEST(WideGeometry, InlinePassesShareOneFork) {
  ScriptedPass pass;
  pass.register_on_this_thread();
  // The scratch outlives the captures made in the loop, which is what lets a later pass find the
  // earlier fork.
  const auto scratch = std::make_shared<WideScratch>();
  std::vector<BuildingScene> scenes;
  const gba::Machine* fork = nullptr;
  for (int capture_number = 0; capture_number < 3; ++capture_number) {
    SCOPED_TRACE(capture_number);
    WideviewGuest g = pass_guest();
    BuildingCapture capture = new_building_capture(true, nullptr, scratch);
    ASSERT_TRUE(building_capture_hook(capture, g.m, kWideRequestKey));
    EXPECT_TRUE(capture.objects.wide_failures.empty()) << capture.objects.wide_failures.front();
    ASSERT_TRUE(capture.wide_scene);
    EXPECT_EQ(capture.wide_scene->faces.size(), 1u);
    scenes.push_back(std::move(*capture.wide_scene));
    // After an inline pass the fork stays in the scratch, ready for the next capture.
    ASSERT_TRUE(scratch->fork);
    if (fork) {
      EXPECT_EQ(&*scratch->fork, fork);
    }
    fork = &*scratch->fork;
  }
  EXPECT_TRUE(same_scene(scenes[0], scenes[1]));
  EXPECT_TRUE(same_scene(scenes[0], scenes[2]));
  clear_rescue_map();
}

// The worker's passes: the fork comes back with each reply and the next
// request forks into it, and the reply channel is used again.
TEST(WideGeometry, WorkerPassesShareOneForkAndChannel) {
  ScriptedPass pass;
  pass.register_on_this_thread();
  auto worker = spawn_wide_geometry_worker(2);
  ASSERT_TRUE(worker);
  const auto scratch = std::make_shared<WideScratch>();
  std::vector<BuildingScene> scenes;
  // These pointers serve only to recognise the same buffer and the same channel in the next round.
  const std::uint8_t* fork_memory = nullptr;
  const WideReplyReceiver* receiver = nullptr;
  std::optional<BuildingCapture> last;
  for (int capture_number = 0; capture_number < 3; ++capture_number) {
    SCOPED_TRACE(capture_number);
    WideviewGuest g = pass_guest();
    // The first round builds a new capture; later rounds hand the finished one over to be renewed.
    BuildingCapture capture = last ? renew_building_capture(std::move(*last), true, worker, scratch)
                                   : new_building_capture(true, worker, scratch);
    ASSERT_TRUE(building_capture_hook(capture, g.m, kWideRequestKey));
    ASSERT_TRUE(capture.wide_reply);
    EXPECT_FALSE(scratch->fork);  // with the worker
    if (receiver) {
      EXPECT_EQ(capture.wide_reply.get(), receiver);
    }
    receive_wide_geometry(capture);
    EXPECT_TRUE(capture.objects.wide_failures.empty()) << capture.objects.wide_failures.front();
    ASSERT_TRUE(capture.wide_scene);
    EXPECT_EQ(capture.wide_scene->faces.size(), 1u);
    // Copied rather than moved, because this capture is still passed on whole to the next round's
    // renewal.
    scenes.push_back(*capture.wide_scene);
    ASSERT_TRUE(scratch->fork && scratch->reply);
    if (fork_memory) {
      // An unchanged EWRAM address shows that the new fork was written into the old memory and not
      // allocated again.
      EXPECT_EQ(scratch->fork->bus.ewram.data(), fork_memory);
    }
    fork_memory = scratch->fork->bus.ewram.data();
    receiver = scratch->reply.get();
    last = std::move(capture);
  }
  EXPECT_TRUE(same_scene(scenes[0], scenes[1]));
  EXPECT_TRUE(same_scene(scenes[0], scenes[2]));
  clear_rescue_map();
}

TEST(WideGeometry, ReplacedCaptureAndStoppedWorker) {
  ScriptedPass pass;
  pass.register_on_this_thread();
  auto worker = spawn_wide_geometry_worker(2);
  ASSERT_TRUE(worker);
  WideviewGuest g = pass_guest();
  {
    // A capture dropped while its request is out: the late reply is dropped.
    BuildingCapture replaced = new_building_capture(true, worker);
    ASSERT_TRUE(building_capture_hook(replaced, g.m, kWideRequestKey));
  }
  BuildingCapture next = new_building_capture(true, worker);
  ASSERT_TRUE(building_capture_hook(next, g.m, kWideRequestKey));
  // Two requests went to the worker, and this capture must receive the answer to its own, not the
  // one meant for the dropped capture.
  receive_wide_geometry(next);
  ASSERT_TRUE(next.wide_scene);
  EXPECT_TRUE(next.objects.wide_failures.empty());

  // A worker that ended without replying.
  {
    auto [sender, receiver] = platform::make_channel<WideAnswer>();
    BuildingCapture capture = new_building_capture(true, nullptr);
    capture.wide_reply = std::make_shared<WideReplyReceiver>(std::move(receiver));
    // Closing the sender with nothing sent stands for a worker that died, so receiving has to end
    // with a failure instead of waiting for ever.
    sender.close();
    receive_wide_geometry(capture);
    EXPECT_EQ(capture.objects.wide_failures, std::vector<std::string>{"buildings: Wide geometry worker stopped"});
    // The dead channel is let go, so it can't be waited on again.
    EXPECT_FALSE(capture.wide_reply);
  }
  // A request to an ended worker goes inline at once.
  {
    auto ended = std::make_shared<WideGeometryWorker>();
    auto [sender, receiver] = platform::make_channel<WideRequest>();
    ended->requests = std::move(sender);
    // With the receiving end closed the request can't be delivered, and the hook has to notice
    // this when sending.
    receiver.close();
    BuildingCapture capture = new_building_capture(true, ended);
    ASSERT_TRUE(building_capture_hook(capture, g.m, kWideRequestKey));
    // No reply is awaited, and the scene is there as soon as the hook returns, without a call to
    // receive_wide_geometry.
    EXPECT_FALSE(capture.wide_reply);
    EXPECT_TRUE(capture.wide_scene);
  }
  // An invalid scale fails the wide computation, not the capture.
  g.put32(0x03000060, 0);
  // The guest can be used again because the hook leaves the live machine at the request key.
  BuildingCapture capture = new_building_capture(true, nullptr);
  // The hook itself still succeeds; the bad scale appears only in wide_failures, with the
  // "buildings: " prefix.
  ASSERT_TRUE(building_capture_hook(capture, g.m, kWideRequestKey));
  EXPECT_EQ(capture.objects.wide_failures, std::vector<std::string>{"buildings: Invalid wide building scale"});
  clear_rescue_map();
}

}  // namespace
}  // namespace corvanta
