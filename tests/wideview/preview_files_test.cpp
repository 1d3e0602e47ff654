/*
 * Checks the files and stderr lines that a camera preview leaves behind. new_camera_preview opens
 * a new directory with an event log and several tables, while attach_session adds a log to a
 * session directory that keeps only chosen events. log_event and fall_back feed these logs as
 * frames pass, and write_summary turns the counters and the last fallback into the closing files
 * of both directories. The sprite table is tested by itself through write_sprite_rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "src/wideview/camera_preview.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::read_file;
using testing::ScratchDir;

TEST(PreviewFiles, OutputDirectoryTablesAndEvents) {
  ScratchDir dir;
  const auto out = dir.path() / "preview";
  auto preview = new_camera_preview(out, 1);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_FALSE(preview->worker);
  const std::pair<const char*, const char*> headers[] = {
      {"events.csv", "frame,event,reason\n"},
      {"geometry.csv", "frame,missing_pixels,extra_pixels\n"},
      {"timings.csv", "frame,render_ns,scene_frame,scene_age,image_hash\n"},
      {"camera-frames.csv", "frame,scene_frame,alpha,source_z,target_z,zoom,shift_x,shift_y,source_x,source_y\n"},
  };
  for (auto [name, header] : headers) EXPECT_EQ(read_file(out / name), header) << name;
  // Neither sprite table has rows yet, so the two must be identical at this point.
  EXPECT_EQ(read_file(out / "sprite-anchors.csv"), read_file(out / "sprite-presented.csv"));

  // Comma, line feed and carriage return each become one space, which keeps a free-text reason in
  // the third column of a single row. The file is read while the preview is still open, so the row
  // must already have been written out.
  log_event(*preview, 7, "fallback", "a,b\nc\rd");
  EXPECT_EQ(read_file(out / "events.csv"), "frame,event,reason\n7,fallback,a b c d\n");

  // The directory must be new.
  auto again = new_camera_preview(out, 1);
  EXPECT_FALSE(again);
}

TEST(PreviewFiles, SessionLogKeepsTheChosenEventsAndRecovery) {
  ScratchDir dir;
  CameraPreview preview;
  ASSERT_TRUE(attach_session(preview, dir.path()));
  log_event(preview, 1, "scene", "accepted z=1 scales=[]");
  log_event(preview, 2, "upload_call", "lr=0 pending=false");
  // fall_back logs the fallback itself and also arms the recovery row: the next accepted scene, at
  // frame 4, is written as "recovered", while those at frames 1 and 5 leave no row.
  fall_back(preview, 3, "Capture timeout");
  log_event(preview, 4, "scene", "accepted");
  log_event(preview, 5, "scene", "accepted again");
  log_event(preview, 6, "wide_object_failure", "buildings: x");
  log_event(preview, 7, "menu", "guest menu display");
  EXPECT_EQ(read_file(dir.path() / "camera-events.csv"),
            "frame,event,reason\n3,fallback,Capture timeout\n4,recovered,accepted\n6,wide_object_failure,buildings: x\n"
            "7,menu,guest menu display\n");
  EXPECT_FALSE(attach_session(preview, dir.path()));  // the file exists already
}

TEST(PreviewFiles, SummaryWithoutPresentedFrames) {
  ScratchDir dir;
  auto preview = new_camera_preview(dir.path() / "p", 1);
  ASSERT_TRUE(preview);
  ASSERT_TRUE(attach_session(*preview, dir.path()));
  preview->accepted_scenes = 3;
  // Held in nanoseconds: 1500000 shows as 1.500 on stderr and as 1.5 in summary.txt.
  preview->render = 1500000;
  // This call accounts for the one rejected scene and supplies the last_fallback text in both
  // summaries.
  fall_back(*preview, 9, "Scene changed during capture");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(write_summary(*preview));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("hud_cache hits=0 rebuilds=0\n"), std::string::npos);
  EXPECT_NE(err.find("camera_preview_stages validate_ms=0.000 graphics_ms=0.000 geometry_ms=0.000 compose_ms=0.000\n"),
            std::string::npos);
  EXPECT_NE(err.find("camera_preview scenes=3 rejected=1 rendered=0 original=0 blended=0 render_ms=1.500\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "p" / "last-preview.ppm"));
  EXPECT_EQ(read_file(dir.path() / "p" / "summary.txt"),
            "accepted_scenes=3\nrejected_scenes=1\npreview_frames=0\noriginal_frames=0\nblended_frames=0\n"
            "transition_resets=0\nmaterial_clamps=0\nrender_ms=1.5\nlast_fallback=Scene changed during capture\n");
  // The session's summary is shorter: it leaves out blended frames, transition resets and the
  // render time.
  EXPECT_EQ(read_file(dir.path() / "camera-summary.txt"),
            "accepted_scenes=3\nrejected_scenes=1\npreview_frames=0\noriginal_frames=0\nmaterial_clamps=0\n"
            "last_fallback=Scene changed during capture\n");

  preview->last_preview = std::vector<std::uint16_t>(854 * 480, 0x7FFF);
  // Only the preview's own summary.txt is cleared for the second call. The session's
  // camera-summary.txt stays, and write_summary must still succeed.
  std::filesystem::remove(dir.path() / "p" / "summary.txt");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(write_summary(*preview));
  ::testing::internal::GetCapturedStderr();
  // The three header lines take 3 + 8 + 4 = 15 bytes; the pixels follow.
  EXPECT_EQ(read_file(dir.path() / "p" / "last-preview.ppm").substr(0, 15), "P6\n854 480\n255\n");
}

TEST(PreviewFiles, SpriteRows) {
  ScratchDir dir;
  auto file = platform::OutputFile::create_new(dir.path() / "rows.csv");
  ASSERT_TRUE(file);
  ProjectedObject world;
  world.node = 0x02003000;
  world.owner = 0x02004000;
  world.x = 100;
  world.y = -3;
  world.scale = {2, 1};
  world.correction = {0.25, 0};
  world.world = std::pair{101.5, -3.0};
  world.bitmap = std::make_shared<const std::vector<LayerPixel>>(std::vector<LayerPixel>{{1, 5}, {0, 0}});
  world.hires = true;
  ProjectedObject screen;  // no world anchor: no row
  ProjectedObject rooted = world;
  rooted.root = ObjectRoot{0x02005000, 0x02006000, {}, {7, 8}, true};
  rooted.affine = AffineParams{1, 0, 0, 1};
  // The shift is one pixel in x. At scale 2 the correction column becomes 0.25 - 2 = -1.75, and
  // the distance from the world anchor 100 - 1.75 - 101.5 = -3.25.
  write_sprite_rows({{world, screen, rooted}, nullptr}, 12, {65536, 0}, *file);
  ASSERT_TRUE(file->close());
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // One step per pixel: {1, 5} enters as 5, but {0, 0} enters as 0xFFFF instead of its second
  // member.
  for (std::uint64_t v : {5ull, 0xFFFFull}) hash = (hash ^ v) * 0x100000001b3ull;
  const std::string h = fmt::format("{:016x}", hash);
  // Three objects give two rows. An object without a root gets zeros for the root's two addresses
  // and NaN for its motion, and one without an affine gets NaN in the four matrix columns.
  EXPECT_EQ(read_file(dir.path() / "rows.csv"),
            "12,02003000,02004000,100,-3,-1.75,0,101.5,-3,-3.25,0," + h + ",00000000,00000000,NaN,NaN,NaN,NaN,NaN,NaN,true,false,1\n" +
                "12,02003000,02004000,100,-3,-1.75,0,101.5,-3,-3.25,0," + h + ",02005000,02006000,7,8,1,0,0,1,true,true,1\n");
}

}  // namespace
}  // namespace corvanta
