// The pool-write trace and the object export of a captured scene: the chain
// and slot checks, the sampler and priority proofs against the machine's own
// pictures, and the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/platform/files.h"
#include "src/wideview/oam_objects.h"
#include "tests/support/object_chain.h"
#include "tests/support/expect_outcome.h"
#include "tests/support/ppm_file.h"
#include "tests/support/scene_exports.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/video_scene.h"

namespace corvanta {
namespace {

using testing::chain_state;
using testing::kNodes;
using testing::put_object;
using testing::ScratchDir;
using testing::set_io16;
using testing::set_node_word;

constexpr const char* kPoolHeader = "frame,pc,lr,address,width,value,r0,r1,r2,r3,r4,r5,r6,r7,r8,r9,r10,r11,r12\n";

// The pool covers 0x0201CEC0 to 0x0201D6BF, and the start address alone decides. The write at
// 0x0201CEBE reaches two bytes into the pool and is not recorded, while the one at its last byte
// is, although it extends beyond.
TEST(PoolWriteTrace, RecordsWritesStartingInThePool) {
  gba::Machine m = gba::Machine::create({});
  // Each register gets its own value, so a swapped column in a row would show: r15 is 0x10F for pc
  // and r14 is 0x10E for lr.
  for (std::uint32_t r = 0; r < 16; ++r) m.cpu.regs[r] = 0x100 + r;
  m.bus.frames = 9;
  EXPECT_EQ(pool_write_trace_text(), "");
  pool_write_watch32(&m, 0x0201CEC0, 0xAABBCCDD);  // off: written, not recorded
  EXPECT_EQ(pool_write_trace_text(), "");
  // The lowest byte of 0xAABBCCDD comes first in memory.
  EXPECT_EQ(m.bus.ewram[0x1CEC0], 0xDD);

  start_pool_write_trace();
  pool_write_watch32(&m, 0x0201CEBE, 0x11111111);  // starts before the pool
  // The row keeps the whole value passed in, 000001ff, though a byte write stores just its low
  // eight bits.
  pool_write_watch8(&m, 0x0201CEC0, 0x1FF);
  pool_write_watch16(&m, 0x0201D000, 0xBEEF);
  pool_write_watch32(&m, 0x0201D6BF, 0x12345678);  // starts on the last byte
  pool_write_watch8(&m, 0x0201D6C0, 7);            // past it
  const std::string regs = "00000100,00000101,00000102,00000103,00000104,00000105,00000106,00000107,00000108,"
                           "00000109,0000010a,0000010b,0000010c";
  // Rows are joined by line breaks with none after the last, so whoever writes the file adds the
  // final one.
  EXPECT_EQ(pool_write_trace_text(), "9,0000010f,0000010e,0201cec0,1,000001ff," + regs + "\n" +
                                         "9,0000010f,0000010e,0201d000,2,0000beef," + regs + "\n" +
                                         "9,0000010f,0000010e,0201d6bf,4,12345678," + regs);
  EXPECT_EQ(m.bus.ewram[0x1D000], 0xEF);  // every write is made
  EXPECT_EQ(m.bus.ewram[0x1D6C0], 7);
  start_pool_write_trace();  // a new trace drops the rows held
  EXPECT_EQ(pool_write_trace_text(), "");
  // The trace state outlives this test and is switched off so that later writes are not recorded.
  stop_pool_write_trace();
}

// The winner is the lowest priority number and, among equals, the lowest order, which here follows
// the slot. The position of an object in the list does not matter: the winner comes second in one
// list and first in the other.
TEST(ObjectSampling, FrontObjectByPriorityThenSlot) {
  auto square = [](std::int32_t x, std::uint16_t priority, std::uint64_t slot, std::uint16_t colour) {
    ProjectedObject o;
    o.x = x;
    o.y = 0;
    o.width = o.height = 4;
    o.priority = priority;
    // The same order as decoding gives: slot 5 gets 6 x 256 = 1536 and slot 2 gets 768, so slot 2
    // is in front.
    o.order = (slot + 1) * 256;
    o.bitmap = std::make_shared<std::vector<LayerPixel>>(16, LayerPixel{1, colour});
    return o;
  };
  EXPECT_FALSE(sample_objects_at({}, 1, 1).found);
  // The squares cover x 0 to 4 and 1 to 5. At 2.5 both are hit, at 0.5 only the first, and at 5
  // neither, since the right edge is exclusive.
  const std::vector<ProjectedObject> same_priority = {square(0, 1, 5, 0x10), square(1, 1, 2, 0x20)};
  const ObjectSample s = sample_objects_at(same_priority, 2.5, 1);
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.colour, 0x20);  // the lower slot
  EXPECT_EQ(sample_objects_at(same_priority, 0.5, 1).colour, 0x10);
  EXPECT_FALSE(sample_objects_at(same_priority, 5, 1).found);
  // Priority outweighs the slot: slot 9 with priority 0 beats slot 1 with priority 2.
  const std::vector<ProjectedObject> priorities = {square(0, 0, 9, 0x30), square(0, 2, 1, 0x40)};
  EXPECT_EQ(sample_objects_at(priorities, 1, 1).priority, 0);
  EXPECT_EQ(sample_objects_at(priorities, 1, 1).colour, 0x30);
  // A presentation scale of 2 doubles the texels.
  ProjectedObject big = square(10, 0, 0, 0x50);
  big.zoom = 2;
  // Four texels at zoom 2 cover x 10 to 18. (17.9 - 10) / 2 = 3.95 falls in the last texel, while
  // (18 - 10) / 2 = 4 is already outside.
  EXPECT_EQ(sample_object_pixel(big, 17.9, 7.9).opaque, 1);
  EXPECT_EQ(sample_object_pixel(big, 18, 0).opaque, 0);
}

// The export walks the descriptors again and compares each with its OAM slot. Its bounds are
// exact: a 16-byte descriptor at 0x0203FFF0 ends where EWRAM ends and is accepted, one four bytes
// higher is refused.
TEST(ObjectExport, DescriptorChainChecks) {
  struct Case {
    const char* name;
    std::size_t links;
    std::function<void(gba::MemMap&)> edit;
    std::string error;
  };
  const std::string invalid = "Invalid scene OBJ descriptor chain";
  const std::vector<Case> cases = {
      {"empty chain", 0, [](gba::MemMap&) {}, ""},
      {"128 descriptors", 128, [](gba::MemMap&) {}, ""},
      {"a 129th link", 128, [](gba::MemMap& b) { set_node_word(b, kNodes + 16 * 127 + 8, 0x02020000); }, invalid},
      {"descriptor at 0x0203FFF0", 2,
       [](gba::MemMap& b) {
         set_node_word(b, kNodes + 8, 0x0203FFF0);
         // The moved descriptor has to equal slot 1, whose entry starts at OAM byte 8. Six bytes
         // are enough for the three attributes; the last two bytes of an OAM entry belong to the
         // affine matrices.
         std::copy_n(b.oam.begin() + 8, 6, b.ewram.begin() + 0x3FFF0);
       },
       ""},
      {"descriptor at 0x0203FFF4", 2, [](gba::MemMap& b) { set_node_word(b, kNodes + 8, 0x0203FFF4); }, invalid},
      {"unaligned", 2, [](gba::MemMap& b) { set_node_word(b, kNodes + 8, kNodes + 18); }, invalid},
      {"below EWRAM", 2, [](gba::MemMap& b) { set_node_word(b, kNodes + 8, 0x01FFFFF0); }, invalid},
      {"a loop", 4, [](gba::MemMap& b) { set_node_word(b, kNodes + 16 * 3 + 8, kNodes + 16); }, invalid},
      {"descriptor differs from OAM", 3, [](gba::MemMap& b) { b.ewram[kNodes + 32 - 0x02000000 + 4] ^= 1; },
       "OBJ descriptor/OAM mismatch slot 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a directory of its own, because the export refuses one that already exists.
    ScratchDir dir;
    gba::MemMap bus = chain_state(c.links);
    c.edit(bus);
    auto r = export_objects(ObjectUpload{}, bus, dir / "objects");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(r->list.empty());
      EXPECT_EQ(testing::read_file(dir / "objects/slots.csv"),
                "slot,descriptor,owner,priority,classification,x,y,continuous_x,continuous_y,slope_x,slope_y\n");
    } else {
      testing::expect_refused(r, c.error, dir / "objects/slots.csv");
    }
  }
}

// Each case starts from the same valid state of three objects and changes one thing, so an error
// can be traced to that change. The edit runs after the placements are filled in and can therefore
// override them.
TEST(ObjectExport, SlotClassificationAndCompositionChecks) {
  struct Case {
    const char* name;
    std::function<void(gba::MemMap&, ObjectUpload&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"placements agree", [](gba::MemMap&, ObjectUpload&) {}, ""},
      {"world placement off by one in y",
       [](gba::MemMap&, ObjectUpload& u) { u.world_placements[kNodes + 16].y = 0x31; },
       "Checked OBJ placement differs from OAM"},
      {"screen placement off by one in x",
       [](gba::MemMap&, ObjectUpload& u) { u.screen_placements[kNodes + 32].x = 0x61; },
       "Cached screen position differs from OAM"},
      {"unknown object of priority 2", [](gba::MemMap& b, ObjectUpload&) { put_object(b, 0, 0x0010, 0x0020, 0x0800); },
       "Unclassified non-interface OBJ slot 0, priority 2"},
      {"mosaic object", [](gba::MemMap& b, ObjectUpload&) { put_object(b, 0, 0x1010, 0x0020, 0); },
       "Unsupported OBJ effect/mosaic slot 0"},
      {"window 0 on", [](gba::MemMap& b, ObjectUpload&) { set_io16(b, 0, 0x2001); },
       "OBJ scene composition requires mode 1 without windows or active BG blending"},
      {"blending between backgrounds", [](gba::MemMap& b, ObjectUpload&) { set_io16(b, 0x50, 0x0041); },
       "OBJ scene composition requires mode 1 without windows or active BG blending"},
      {"a blend with no second target is no blend", [](gba::MemMap& b, ObjectUpload&) { set_io16(b, 0x50, 0x0001); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    gba::MemMap bus = chain_state(3);
    put_object(bus, 0, 0x0010, 0x0020, 0x0000);  // priority 0: an interface object
    put_object(bus, 1, 0x0030, 0x01FF, 0x0400);  // world placement
    put_object(bus, 2, 0x0050, 0x0060, 0x0800);  // screen placement
    ObjectUpload upload;
    // The placement has x 0x3FF against 0x1FF in OAM. They agree in the nine bits OAM holds, so
    // the object passes as checked.
    upload.world_placements[kNodes + 16] = {{300.0, {0.25, -0.5}, {1.5, 0}, {12.5, 40.0}}, 0x3FF, 0x30, 0x02005200};
    upload.screen_placements[kNodes + 32] = {0x02005100, 0x60, 0x50};
    upload.anchor_rows = {{1, 0x02005200, 0x02006000, 1, 2, 3, 4, 5, 6, 7, 8, 9.5, 10}};
    c.edit(bus, upload);
    auto r = export_objects(upload, bus, dir / "objects");
    if (!c.error.empty()) {
      // Stops here on an unexpected success, where there would be no error to read in the next
      // line.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->list.size(), 3u);
    EXPECT_EQ(r->list[1].owner, 0x02005200u);
    // For the world object the table keeps OAM's x of -1 and adds the anchor's correction: -1 +
    // 0.25 = -0.75 and 48 - 0.5 = 47.5, with the anchor's scale as slope. The count of two screen
    // candidates takes in the interface object of slot 0 as well as the cached one. 38400 is 240 x
    // 160, every pixel of the screen.
    testing::expect_file_texts(
        dir / "objects",
        {{"slots.csv",
          "slot,descriptor,owner,priority,classification,x,y,continuous_x,continuous_y,slope_x,slope_y\n"
          "0,02010000,00000000,0,screen_candidate,32,16,32,16,0,0\n"
          "1,02010010,02005200,1,world_checked,-1,48,-0.75,47.5,1.5,0\n"
          "2,02010020,02005100,2,cached_screen_checked,96,80,96,80,0,0\n"},
         {"anchors.csv",
          "frame,owner,position,world_x_raw,world_y_raw,camera_x_raw,camera_y_raw,scale_x_raw,scale_y_raw,"
          "integer_x,integer_y,continuous_x,continuous_y\n1,02005200,02006000,1,2,3,4,5,6,7,8,9.5,10\n"},
         {"checks.txt",
          "anchor_checks=1\nactive_objects=3\nworld_objects=1\nscreen_candidates=2\n"
          "original_obj_pixels_checked=38400\noriginal_scene_priority_pixels_checked=38400\n"}});
  }
}

// The mode-1 scene with every sprite known to the tracker: the sampler and
// the priority model must rebuild the machine's own picture.
TEST(ObjectExport, ProvesTheSceneAgainstTheMachinesPicture) {
  ScratchDir dir;
  gba::MemMap bus = testing::mode1_scene_bus();
  // The export compares descriptors with OAM, so the scene's sprites need a matching chain before
  // it can run.
  testing::mirror_object_chain(bus, testing::kSceneSprites);
  const ObjectUpload upload = testing::mode1_scene_tracker();
  auto r = export_objects(upload, bus, dir / "objects");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->list.size(), static_cast<std::size_t>(testing::kSceneSprites));
  ASSERT_TRUE(r->hud_layer);
  const auto out = dir / "objects";
  // No trace is running, so the text is empty and the file holds the header and one empty line.
  EXPECT_EQ(testing::read_file(out / "pool-writes.csv"), std::string(kPoolHeader) + "\n");
  const auto full = testing::read_ppm(out / "reference-full.ppm");
  // 0x1700 shows backgrounds 0 to 2 and the objects together. The backdrop is palette entry 0, put
  // together from its two bytes with the low one first.
  EXPECT_EQ(full.pixels, testing::widened_all(reference_render(bus, 0x1700, static_cast<std::uint16_t>(bus.palette[0] | bus.palette[1] << 8))));
  const std::pair<const char*, std::size_t> dumps[] = {
      {"source.ewram", 262144}, {"source.oam", 1024}, {"source.io", 1024}, {"source.vram", 98304}, {"source.palette", 1024}};
  // The dumps are whole memories, so their sizes are fixed: 256 KiB of EWRAM and 96 KiB of VRAM,
  // for example.
  for (const auto& [name, size] : dumps) EXPECT_EQ(platform::read_file(out / name).value().size(), size) << name;
  EXPECT_EQ(platform::read_file(out / "source.oam").value(), bus.oam);
  EXPECT_FALSE(export_objects(upload, bus, out));  // the directory must be new
}

}  // namespace
}  // namespace corvanta
