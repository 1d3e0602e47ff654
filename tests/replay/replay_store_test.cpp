// Replay directories: start records, saving, listing and loading with every
// refusal, and atomic saves under a killed process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/common/sha256.h"
#include "src/platform/files.h"
#include "src/replay/replay.h"
#include "tests/support/cartridge_builder.h"
#include "tests/support/game_cartridge.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;

// A 64 KiB image with next to nothing in it. Tests below rely on the size: a patch of two bytes at
// offset 65535 has to run past the end.
std::vector<std::uint8_t> cartridge() {
  testing::CartridgeLayout layout;
  layout.program = testing::words_le({0xEAFFFFFE});
  layout.size = 0x10000;
  return testing::build_cartridge(layout);
}

// Runs the machine for a while after creating it, so the records made from it hold a state that
// has moved on from power-up.
gba::Machine machine_of(const std::vector<std::uint8_t>& image) {
  gba::Machine m = gba::Machine::create(image);
  m.run_until_frame(1'000'000);
  return m;
}

// Builds a recording without audio state or language, with `frames` default frames. Each frame
// gets its index as checksum, which tells the frames apart.
Recording recording_of(const gba::Machine& m, const std::vector<std::uint8_t>& image, std::size_t frames) {
  auto r = build_start_record(m, image, std::nullopt, std::nullopt, std::nullopt, PresentationSettings{}, false, 0);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  for (std::size_t i = 0; i < frames; ++i) {
    Frame f;
    f.checksum = i;
    r->frames.push_back(f);
  }
  // Moves the recording out of the local result, so the text of the start record is not copied.
  return std::move(*r);
}

// Gives an empty string when the file cannot be read, so a missing file shows up in the caller as
// a failed comparison or parse.
std::string slurp(const std::filesystem::path& p) {
  auto bytes = platform::read_file(p);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class ReplayStore : public ::testing::Test {
 protected:
  ScratchDir dir_;
  // Members are initialised in the order they are declared, and `machine_` is made from `image_`,
  // so `image_` has to stay above it.
  std::vector<std::uint8_t> image_ = cartridge();
  gba::Machine machine_ = machine_of(image_);

  // `frames` must not be 0: saving an empty recording succeeds without a path, and
  // `saved->value()` would have nothing to return.
  std::filesystem::path save(std::size_t frames = 3) {
    auto saved = save_replay(recording_of(machine_, image_, frames), dir_ / "replays", image_);
    EXPECT_TRUE(saved.has_value()) << saved.error().message;
    return saved->value();
  }
  // Turns a load into one string, "ok" or the message, so a damage case can expect success in the
  // same way as an error.
  std::string load_error(const std::filesystem::path& replay) {
    auto r = load_replay(replay, image_);
    return r ? "ok" : r.error().message;
  }
};

// Rewrites one file of a saved replay; `fix_digest` keeps info.json's digest
// of it current, so that the file's content itself is judged.
void rewrite(const std::filesystem::path& replay, const std::string& name, const std::string& bytes, bool fix_digest) {
  ASSERT_TRUE(platform::write_file(replay / name, bytes).has_value());
  // Leaving the digest stale is what the cases about damaged files want: the load then stops at
  // the digest and does not reach the content.
  if (!fix_digest) return;
  // Any name other than initial.json updates the digest of input.json, so those are the two files
  // to pass with `fix_digest`.
  auto info = info_from_json(slurp(replay / "info.json")).value();
  (name == "initial.json" ? info.initial_sha256 : info.input_sha256) = sha256_hex(bytes);
  ASSERT_TRUE(platform::write_file(replay / "info.json", json::to_json(info, json::Layout::Pretty)).has_value());
}

// The digests in info.json cover initial.json and input.json, so an edit to info.json itself needs
// no digest brought up to date.
void edit_info(const std::filesystem::path& replay, const std::function<void(Info&)>& change) {
  auto info = info_from_json(slurp(replay / "info.json")).value();
  change(info);
  ASSERT_TRUE(platform::write_file(replay / "info.json", json::to_json(info, json::Layout::Pretty)).has_value());
}

TEST_F(ReplayStore, SavedReplayLoadsBackWithItsMachine) {
  const auto path = save(1);
  EXPECT_EQ(path.parent_path(), dir_ / "replays");
  const std::string name = path.filename().string();
  ASSERT_TRUE(name.starts_with("replay-")) << name;
  const auto info = info_from_json(slurp(path / "info.json")).value();
  EXPECT_EQ(info.frames, 1u);
  // The name is "replay-", the creation time in seconds, a dash and the nanoseconds. In
  // "replay-100-000000001" the time starts at index 7 and the next dash is at 10, so three
  // characters, "100", are compared.
  EXPECT_EQ(name.substr(7, name.find('-', 7) - 7), std::to_string(info.created));
  // Counts what follows the last dash. The fixed width with leading zeros makes names from the
  // same second sort by time when compared as text.
  EXPECT_EQ(name.size() - name.rfind('-') - 1, 9u) << "nanoseconds in nine digits";
  // The sixteen characters pin the pretty layout, with an indent of two spaces and `version` as
  // the first key. The next line pins that no newline follows the closing brace.
  EXPECT_EQ(slurp(path / "info.json").substr(0, 16), "{\n  \"version\": 1");
  EXPECT_EQ(slurp(path / "info.json").back(), '}');

  auto replay = load_replay(path, image_);
  ASSERT_TRUE(replay.has_value()) << replay.error().message;
  EXPECT_EQ(replay->frames.size(), 1u);
  EXPECT_EQ(replay->cursor, 0u);
  // Comparing the JSON of the two machines covers their whole written state in one check.
  EXPECT_EQ(json::to_json(replay->initial.machine), json::to_json(machine_));
  EXPECT_EQ(replay->initial.machine.bus.rom.bytes().size(), image_.size());
}

// Having nothing to save is not an error: the outer result holds a value, the path inside it is
// empty, and not even the parent folder is made.
TEST_F(ReplayStore, EmptyRecordingCreatesNothing) {
  auto saved = save_replay(recording_of(machine_, image_, 0), dir_ / "replays", image_);
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->has_value());
  EXPECT_FALSE(platform::path_exists(dir_ / "replays"));
}

// The start record does not hold the ROM itself. Changed bytes are stored as runs of
// `[offset,[bytes]]` against the cartridge, and bytes beyond its end as `tail`; loading applies
// both to the image it is given.
TEST_F(ReplayStore, RuntimeRomTravelsAsPatchesAndTail) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> change;
    std::string patches;
    std::string tail;
  };
  const std::size_t last = image_.size() - 1;
  // The xor promotes the byte to int, so `to_string` writes a number. This is the value that the
  // second case leaves in the first byte of the ROM.
  const std::string first_byte = std::to_string(image_[0] ^ 1);
  const std::string last_byte = std::to_string(image_[last] ^ 1);
  // Changed bytes far apart make two runs, while neighbours share one. In the third case the last
  // two bytes of the 65536 become 7 and 8 and a 9 is appended, giving the patch `[65534,[7,8]]`
  // and the tail `[9]`; the run ends at the cartridge's end and does not take in the appended
  // byte.
  const Case cases[] = {
      {"unchanged", [](auto&) {}, "[]", "[]"},
      {"first and last byte", [&](auto& rom) { rom[0] ^= 1; rom[last] ^= 1; },
       "[[0,[" + first_byte + "]],[" + std::to_string(last) + ",[" + last_byte + "]]]", "[]"},
      {"run to the end, then a tail", [&](auto& rom) { rom[last - 1] = 7; rom[last] = 8; rom.push_back(9); },
       "[[" + std::to_string(last - 1) + ",[7,8]]]", "[9]"},
  };
  for (const auto& c : cases) {
    // The edit below has to stay in this copy. The third case expects no patch for the first byte,
    // which the second case changed in its own copy.
    gba::Machine m = machine_;
    c.change(m.bus.rom.make_mut());
    auto rec = build_start_record(m, image_, std::nullopt, std::nullopt, std::nullopt, PresentationSettings{}, false, 0);
    ASSERT_TRUE(rec.has_value()) << c.what;
    // Takes the text from `"patches":` up to `,"audio"`, which relies on the record writing
    // `patches`, `tail` and `audio` next to each other in that order.
    const std::size_t at = rec->initial.find("\"patches\":");
    EXPECT_EQ(rec->initial.substr(at, rec->initial.find(",\"audio\"") - at),
              "\"patches\":" + c.patches + ",\"tail\":" + c.tail)
        << c.what;
    // A recording without frames would not be saved, so one default frame is added.
    rec->frames.push_back(Frame{});
    auto path = save_replay(std::move(*rec), dir_ / c.what, image_);
    // Checks both layers: that the save succeeded, and that it produced a path.
    ASSERT_TRUE(path.has_value() && path->has_value()) << c.what;
    auto replay = load_replay(**path, image_);
    ASSERT_TRUE(replay.has_value()) << c.what << ": " << replay.error().message;
    // Compares with the machine's ROM and not with the cartridge, so patches and tail both have to
    // be back in place.
    EXPECT_TRUE(std::ranges::equal(replay->initial.machine.bus.rom.bytes(), m.bus.rom.bytes())) << c.what;
  }
}

TEST_F(ReplayStore, StartRecordRefusals) {
  // One byte is removed from the ROM while the cartridge length is set to the full size. A record
  // can describe changed and added bytes, but has no form for a ROM shorter than its cartridge.
  gba::Machine shorter = machine_;
  shorter.bus.rom.make_mut().pop_back();
  shorter.bus.cartridge_rom_len = image_.size();
  gba::Machine nan_tap = machine_;
  // The first sample is valid and the second is not, so the check has to go through the whole
  // list.
  nan_tap.bus.hle_tap = {0.0f, std::numeric_limits<float>::quiet_NaN()};
  gba::Machine with_clock = machine_of([&] {
    testing::CartridgeLayout layout;
    layout.program = testing::words_le({0xEAFFFFFE});
    layout.ids = {"SIIRTC_V001"};
    layout.size = 0x10000;
    return testing::build_cartridge(layout);
  }());
  // Holds pointers, so the machines are not copied and the loop can tell the clock case by its
  // address.
  const std::pair<const gba::Machine*, std::string> cases[] = {
      {&shorter, "Invalid replay machine state: runtime ROM"},
      {&nan_tap, "Invalid replay machine state: hle_tap"},
      {&with_clock, "Research fork does not support RTC or enhanced audio mixers"},
  };
  Output bad_audio = Output::create();
  // A ratio of 1 is valid, so this one value is enough to have the audio state refused.
  bad_audio.psg.ratio = 0.5;
  auto refused = build_start_record(machine_, image_, bad_audio, std::nullopt, std::nullopt, PresentationSettings{}, false, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Invalid replay audio state");
  // The same call with an untouched Output succeeds, which shows that the refusal above came from
  // the ratio. The state then has to read back equal to what was passed in.
  auto kept = build_start_record(machine_, image_, Output::create(), std::nullopt, std::nullopt, PresentationSettings{}, false, 0);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(initial_from_json(kept->initial).value().audio, Output::create());
  for (const auto& [m, expected] : cases) {
    if (m == &with_clock && !m->bus.rtc) continue;  // RECOMP_RTC_OFF is set: no clock to refuse
    auto r = build_start_record(*m, image_, std::nullopt, std::nullopt, std::nullopt, PresentationSettings{}, false, 0);
    ASSERT_FALSE(r.has_value()) << expected;
    EXPECT_EQ(r.error().message, expected);
  }
}

// Each case damages one thing in a fresh replay and names the error that has to come out. The
// messages also show the order of the checks, so moving a check in the loader can change which
// error a damaged replay gives.
TEST_F(ReplayStore, DamagedReplaysAreRefusedWithTheirText) {
  // Takes a valid start record and replaces one top-level key, so the rest of the record cannot be
  // the reason for a refusal. `value` is JSON text and has to parse.
  auto initial_with = [&](const std::string& key, const std::string& value) {
    auto doc = json::parse(recording_of(machine_, image_, 0).initial).value();
    doc.set(key, json::parse(value).value());
    return json::to_compact_text(doc);
  };
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> damage;
    std::string expected;  // the start of the message
  };
  // Two hundred arrays inside one another. The case that uses it puts them under a key the record
  // does not have, so the nesting limit has to hold for skipped values as well.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // An Enhanced Output state whose resampler ratio is `ratio` (valid: 1).
  auto audio_json = [](double ratio) {
    Output o = Output::create();
    // JSON has no NaN, so a ratio of NaN is written as null. That case therefore fails while
    // reading, with a type error, and the ratio of 2 fails later in the check of the audio state.
    o.psg.ratio = ratio;
    return json::to_json(o);
  };
  // Cases that rewrite a file without its digest expect the general message about damage; those
  // that fix the digest reach the parser or the check of the content. For patches, `[10,[1,2]]`
  // covers offsets 10 and 11, so a patch at 11 overlaps while one at 12 is merely adjacent and
  // allowed. An empty patch is allowed too.
  const Case cases[] = {
      {"missing info.json", [](const auto& p) { platform::remove_file(p / "info.json").value(); },
       "No such file or directory"},
      {"missing input.json", [](const auto& p) { platform::remove_file(p / "input.json").value(); },
       "No such file or directory"},
      {"truncated initial.json",
       [](const auto& p) {
         const std::string s = slurp(p / "initial.json");
         rewrite(p, "initial.json", s.substr(0, s.size() / 2), false);
       },
       "Replay is incomplete or damaged"},
      {"truncated initial.json with its digest",
       [](const auto& p) {
         // The same cut as in the case above, but with a matching digest, so the parser itself
         // runs into the early end of the text.
         const std::string s = slurp(p / "initial.json");
         rewrite(p, "initial.json", s.substr(0, s.size() / 2), true);
       },
       "EOF while parsing"},
      {"a blank added to input.json", [](const auto& p) { rewrite(p, "input.json", slurp(p / "input.json") + " ", false); },
       "Replay is incomplete or damaged"},
      {"upper-case file digest",
       [](const auto& p) {
         // The digest still names the same bytes, but the comparison is by exact text in lower
         // case, so upper case counts as a mismatch.
         edit_info(p, [](Info& i) { for (auto& ch : i.input_sha256) ch = static_cast<char>(std::toupper(ch)); });
       },
       "Replay is incomplete or damaged"},
      {"another cartridge", [](const auto& p) { edit_info(p, [](Info& i) { i.rom = sha256_hex(std::string("x")); }); },
       "Incompatible replay version or ROM"},
      {"upper-case cartridge digest",
       [](const auto& p) { edit_info(p, [](Info& i) { for (auto& ch : i.rom) ch = static_cast<char>(std::toupper(ch)); }); },
       "Incompatible replay version or ROM"},
      {"format version 2", [](const auto& p) { edit_info(p, [](Info& i) { i.version = 2; }); },
       "Incompatible replay version or ROM"},
      {"another runtime", [](const auto& p) { edit_info(p, [](Info& i) { i.runtime = "0.1.5"; }); },
       "Incompatible replay version or ROM"},
      {"frames 0", [](const auto& p) { edit_info(p, [](Info& i) { i.frames = 0; }); },
       "Incompatible replay version or ROM"},
      {"frames over one hour", [](const auto& p) { edit_info(p, [](Info& i) { i.frames = 215020; }); },
       "Incompatible replay version or ROM"},
      {"one record fewer than frames", [](const auto& p) { edit_info(p, [](Info& i) { i.frames = 4; }); },
       "Invalid replay controls"},
      {"keys 1024",
       [](const auto& p) {
         // 1024 is the first value beyond ten bits. It fits the 16-bit field, so the JSON reader
         // accepts it and the refusal comes from the store's own range check. Three records are
         // written to match the frame count in info.json, as a wrong count would give the same
         // message.
         Frame f;
         f.keys = 1024;
         rewrite(p, "input.json", frames_to_json({f, Frame{}, Frame{}}), true);
       },
       "Invalid replay controls"},
      {"camera 4",
       [](const auto& p) {
         Frame f;
         // 4 fits the 8-bit field, so here too the reader lets the value pass and the store
         // refuses it.
         f.camera = 4;
         rewrite(p, "input.json", frames_to_json({f, Frame{}, Frame{}}), true);
       },
       "Invalid replay controls"},
      {"aim 1024",
       [](const auto& p) {
         Frame f;
         // The keys and the camera keep their defaults, so `aim` alone is out of range.
         f.aim = 1024;
         rewrite(p, "input.json", frames_to_json({f, Frame{}, Frame{}}), true);
       },
       "Invalid replay controls"},
      {"audio state out of range", [&](const auto& p) { rewrite(p, "initial.json", initial_with("audio", audio_json(2.0)), true); },
       "Invalid replay audio state"},
      {"non-finite audio state",
       [&](const auto& p) { rewrite(p, "initial.json", initial_with("audio", audio_json(std::nan(""))), true); },
       "invalid type: null, expected"},
      {"audio state of another shape", [&](const auto& p) { rewrite(p, "initial.json", initial_with("audio", "[]"), true); },
       "invalid length 0, expected struct Output with 7 elements"},
      {"a language that is no record", [&](const auto& p) { rewrite(p, "initial.json", initial_with("language", "{}"), true); },
       "missing field `bytes`"},
      {"non-finite audio sample",
       [&](const auto& p) {
         auto doc = json::parse(recording_of(machine_, image_, 0).initial).value();
         // The list sits two levels down, in the bus of the machine, so it is changed in the
         // parsed document; `initial_with` reaches top-level keys only.
         doc.find("machine")->find("bus")->set("hle_tap", json::parse("[null]").value());
         rewrite(p, "initial.json", json::to_compact_text(doc), true);
       },
       "invalid type: null, expected f32"},
      {"nesting too deep",
       [&](const auto& p) { rewrite(p, "initial.json", "{\"x\":" + deep + "," + slurp(p / "initial.json").substr(1), true); },
       "recursion limit exceeded"},
      {"patch past the cartridge",
       [&](const auto& p) { rewrite(p, "initial.json", initial_with("patches", "[[65535,[1,2]]]"), true); },
       "Invalid replay ROM patch"},
      {"overlapping patches",
       [&](const auto& p) { rewrite(p, "initial.json", initial_with("patches", "[[10,[1,2]],[11,[3]]]"), true); },
       "Overlapping replay ROM patches"},
      {"adjacent and empty patches",
       [&](const auto& p) { rewrite(p, "initial.json", initial_with("patches", "[[10,[1,2]],[12,[3]],[20,[]]]"), true); },
       "ok"},
      {"machine state out of bounds",
       [&](const auto& p) {
         auto doc = json::parse(recording_of(machine_, image_, 0).initial).value();
         // Two numbers are a well-formed list, so reading succeeds and the refusal comes from the
         // check of the machine state, which names the field.
         doc.find("machine")->find("bus")->set("sram", json::parse("[1,2]").value());
         rewrite(p, "initial.json", json::to_compact_text(doc), true);
       },
       "Invalid replay machine state: sram"},
      {"initial.json over the limit",
       [](const auto& p) {
         // Growing the file with `ftruncate` gives it a size one byte over the limit without
         // writing that much data. The digest no longer fits either, yet the message is about the
         // size, so the size has to be checked first.
         const auto f = platform::create_or_truncate_file(p / "initial.json").value();
         ASSERT_EQ(::ftruncate(f.fd, static_cast<off_t>(kReplayFileLimit + 1)), 0);
       },
       "Replay file is too large"},
  };
  for (const auto& c : cases) {
    // A new replay for each case, so damage done by one case cannot reach the next.
    const auto path = save();
    c.damage(path);
    const std::string got = load_error(path);
    EXPECT_NE(got.find(c.expected), std::string::npos) << c.what << ": " << got;
  }
}

// Lists a folder of good and bad entries. Four come back, newest first; the others are left out
// without failing the whole list.
TEST_F(ReplayStore, ListingOrderAndLabels) {
  const auto replays = dir_ / "replays";
  // Writes info.json and nothing else, with digests that match no file. Listing reads info.json
  // alone; the other two files matter when a replay is loaded.
  auto make = [&](const std::string& name, std::uint64_t created, std::uint64_t frames) {
    ASSERT_TRUE(platform::create_directory_tree(replays / name).has_value());
    const Info info{1, "0.1.4", "r", created, frames, "a", "b"};
    ASSERT_TRUE(platform::write_file(replays / name / "info.json", json::to_json(info, json::Layout::Pretty)).has_value());
  };
  // This entry and the next share a creation time, so their order in the list is settled by the
  // name, the higher one first.
  make("replay-100-000000001", 100, 60);
  // 215019 is the highest frame count accepted, since 215020 is refused on loading. Its label is
  // 59:59, just under an hour.
  make("replay-100-000000002", 100, 215019);
  // This time is one second after the end of the year 9999, so the label is held at 9999-12-31
  // 23:59. The name has nothing after its prefix and is still listed, and the time in the label
  // comes from info.json, not from the name.
  make("replay-", 253402300800ull, 1);
  make("replay-0-000000000", 0, 60);
  // From here on the entries must not be listed: a frame count of 0, a temporary name with a
  // leading dot, a name with another prefix, a plain file, a folder without info.json, and a
  // symbolic link, even though it points to a good replay.
  make("replay-bad-frames", 5, 0);
  make(".replay-9-000000000.tmp", 9, 60);
  make("other-1", 9, 60);
  ASSERT_TRUE(platform::write_file(replays / "replay-file", "{}").has_value());
  ASSERT_TRUE(platform::create_directory_tree(replays / "replay-no-info").has_value());
  ASSERT_EQ(::symlink((replays / "replay-0-000000000").c_str(), (replays / "replay-link").c_str()), 0);

  auto list = list_replays(replays);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : *list) got.emplace_back(e.path.filename().string(), e.label);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"replay-", "9999-12-31 23:59   00:00"},
      {"replay-100-000000002", "1970-01-01 00:01   59:59"},
      {"replay-100-000000001", "1970-01-01 00:01   00:01"},
      {"replay-0-000000000", "1970-01-01 00:00   00:01"},
  };
  EXPECT_EQ(got, expected);

  // 29 February 2000 exists because years divisible by 400 are leap years, unlike other century
  // years. Fractions of a second are dropped, so no frames give 00:00.
  EXPECT_EQ(replay_label(951782400, 0), "2000-02-29 00:00   00:00");
  // A folder that does not exist counts as empty, as it does before the first save. A path that is
  // a plain file is an error.
  EXPECT_EQ(list_replays(dir_ / "missing").value().size(), 0u);
  const auto file = dir_.write("plain-file", "x");
  EXPECT_FALSE(list_replays(file).has_value());
}

// A child process saves replays in a loop and is killed at a random moment;
// the folder then lists only complete replays, each of which loads.
TEST_F(ReplayStore, KilledSavesLeaveOldSetOrCompleteReplay) {
  const auto replays = dir_ / "replays";
  // Built before the fork, so the child spends its time saving. The 2000 frames make each save
  // write more, which gives the kill more time to land in the middle of one.
  const Recording recording = recording_of(machine_, image_, 2000);
  // The fixed seed repeats the same delays on each run, though where in a save the kill lands
  // still depends on the system.
  std::mt19937 random(12345);
  std::size_t listed_before = 0;
  for (int round = 0; round < 50; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child must not leave this loop, or it would carry on with the test as a second
      // process. It ends when the parent kills it, after 1000 to 30999 microseconds.
      for (;;) (void)save_replay(recording, replays, image_);
    }
    ::usleep(1000 + random() % 30000);
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure that it has stopped writing before the folder is listed,
    // and leaves no dead process behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto list = list_replays(replays);
    ASSERT_TRUE(list.has_value()) << list.error().message;
    // A save cut short may add nothing, but it must not take away a replay that was complete
    // before.
    EXPECT_GE(list->size(), listed_before);
    listed_before = list->size();
    // The first rounds may end before any save is complete, so an empty list is allowed. The front
    // entry is the newest, the one closest to the kill; the rest are loaded once after the last
    // round.
    if (!list->empty()) {
      const std::string newest = load_error(list->front().path);
      EXPECT_EQ(newest, "ok") << list->front().path;
    }
  }
  const auto final_list = list_replays(replays).value();
  for (const auto& e : final_list) EXPECT_EQ(load_error(e.path), "ok") << e.path;
}

}  // namespace
}  // namespace corvanta

namespace corvanta {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Both packs give a text for the same ID, so changing from one to the other has to replace what
// the first one put there.
const std::string kPackA = R"({"version":2,"language":"de","name":"Deutsch","entries":{"text.00100000":"Hallo Welt"}})";
const std::string kPackB = R"({"version":2,"language":"fr","name":"Fran\u00e7ais","entries":{"text.00100000":"Salut"}})";

// Start records of the game cartridge (the verified image of this test) with
// pack A installed.
class ReplayLanguageStore : public ::testing::Test {
 protected:
  ScratchDir dir_;
  // A reference, so the game image is not copied for each test. It has to be bound before
  // `machine_`, which is created from it.
  const std::vector<std::uint8_t>& image_ = testing::game_image();
  Language language_;
  gba::Machine machine_ = gba::Machine::create(image_);

  void SetUp() override {
    ::setenv("CORVANTA_TEST_ROM_SHA256", sha256_hex(image_).c_str(), 1);
    // The environment variable above is set first, so that this image counts as the verified one
    // when the pack is compiled against it.
    auto compiled = load_language_pack(bytes_of(kPackA), image_);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
    language_ = std::move(*compiled);
    // Installs a copy, so `language_` stays as it was compiled. Its image buffer is then cleared,
    // because a language in a start record carries none and the tests compare against `language_`.
    Language installed = language_;
    install_language_image(installed, machine_);
    language_.runtime_image.clear();
  }
  // The environment belongs to the whole process, so the variable is removed before tests of other
  // fixtures run.
  void TearDown() override { ::unsetenv("CORVANTA_TEST_ROM_SHA256"); }

  // Starts from the machine with pack A installed and passes the matching `language_`, so ROM and
  // language in the record agree. `frames` must not be empty, or there is no path to return.
  std::filesystem::path save(std::vector<Frame> frames) {
    auto r = build_start_record(machine_, image_, std::nullopt, std::nullopt, language_, PresentationSettings{}, false, 0);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    r->frames = std::move(frames);
    auto saved = save_replay(std::move(*r), dir_ / "replays", image_);
    EXPECT_TRUE(saved.has_value()) << saved.error().message;
    return saved->value();
  }

  // The saved start record with the language's `key` set to `value`.
  void change_language(const std::filesystem::path& replay, const std::string& key, const std::string& value) {
    auto doc = json::parse(slurp(replay / "initial.json")).value();
    doc.find("language")->set(key, json::parse(value).value());
    // Updates the digest as well, so the load gets as far as the changed language.
    rewrite(replay, "initial.json", json::to_compact_text(doc), true);
  }
};

// Writes the bytes as a JSON array by turning the last comma into the closing bracket: "AB" gives
// "[65,66," and then "[65,66]". The text must not be empty, as there would be no comma to replace;
// the case of a pack without bytes passes "[]" itself. Reading as unsigned char keeps bytes above
// 127 positive.
std::string json_bytes(std::string_view text) {
  std::string out = "[";
  for (unsigned char c : text) out += std::to_string(c) + ",";
  out.back() = ']';
  return out;
}

// Pack n: a distinct pack for each n.
LanguagePackBytes numbered_pack(std::size_t n) {
  // Doubled braces stand for single ones in a format string, so `{}` in the name is the one
  // placeholder. The number in the name is what makes the bytes of two packs differ.
  return bytes_of(fmt::format(R"({{"version":2,"language":"de","name":"Pack {}","entries":{{}}}})", n));
}

// Each distinct language is compiled once at load and kept small (its words
// and arena), holding no image buffer; a change played back gets the
// very language a compile gives. The start pack and 63 others (64) with 64
// changes in a frame load.
TEST_F(ReplayLanguageStore, EachDistinctLanguageIsCompiledOnceAtLoad) {
  const LanguagePackBytes a = bytes_of(kPackA), b = bytes_of(kPackB);
  Frame repeats, most;
  // Three rounds of B, the original texts and A make nine changes a frame. With two such frames
  // there are eighteen changes but three distinct languages.
  for (int i = 0; i < 3; ++i) repeats.language.insert(repeats.language.end(), {b, LanguageOriginal{}, a});
  // Packs 1 to 63 and then A make 64 changes. A is also the start pack, so there are 64 distinct
  // packs as well, and both limits are reached exactly without being crossed.
  for (std::size_t i = 1; i < kReplayLanguagePackLimit; ++i) most.language.push_back(numbered_pack(i));
  most.language.push_back(a);
  ASSERT_EQ(most.language.size(), kReplayFrameLanguageChangeLimit);
  std::size_t compiles = 0;
  auto replay = load_replay(save({Frame{}, repeats, repeats}), image_, &compiles);
  ASSERT_TRUE(replay.has_value()) << replay.error().message;
  EXPECT_EQ(compiles, 3u) << "A (the start pack too), B and the game's own texts, each once";
  EXPECT_EQ(replay->packs.size(), 2u);
  EXPECT_TRUE(replay->original.has_value());
  // The null pointer stands for the game's own texts, which are kept in `original` and not in
  // `packs`. The cast gives the list one element type.
  for (const LanguagePackBytes* pack : {&a, &b, static_cast<const LanguagePackBytes*>(nullptr)}) {
    auto kept = replay_language(*replay, pack, image_);
    auto compiled = compile_language_choice(image_, pack);
    ASSERT_TRUE(kept.has_value() && compiled.has_value());
    EXPECT_EQ(json::to_json(*kept), json::to_json(*compiled));
    EXPECT_TRUE(kept->runtime_image == compiled->runtime_image);
    // What the kept language holds: no image buffer, only its few changes.
    const ReplayLanguage& small = pack ? replay->packs.at(*pack) : *replay->original;
    // Checks the capacity and not the size, because a vector that was merely cleared would still
    // hold the memory of a whole image.
    EXPECT_EQ(small.language.runtime_image.capacity(), 0u);
    // Adds up the memory held in bytes, with four for each word, and requires it to stay below one
    // hundredth of the image.
    const std::size_t held = small.image.arena.capacity() + 4 * small.image.words.capacity();
    EXPECT_LT(held, image_.size() / 100);
  }
  compiles = 0;
  auto limit = load_replay(save({Frame{}, most}), image_, &compiles);
  ASSERT_TRUE(limit.has_value()) << limit.error().message;
  EXPECT_EQ(limit->packs.size(), kReplayLanguagePackLimit);
  // The frames make no change to the original texts, so the count is the 64 packs and nothing
  // more.
  EXPECT_EQ(compiles, kReplayLanguagePackLimit);
}

// A load asked to stop ends before its next compile; a played-back change
// switches the machine as a live switch to the same pack does.
TEST_F(ReplayLanguageStore, ALoadStopsWhenAskedAndItsChangesSwitchAsLiveOnes) {
  Frame changes;
  changes.language = {bytes_of(kPackB), LanguageOriginal{}, bytes_of(kPackA), bytes_of(kPackB)};
  const auto path = save({Frame{}, changes});
  std::size_t compiles = 0;
  // The flag is set before the load begins, so not even the start pack may be compiled.
  const std::atomic<bool> stop{true};
  auto stopped = load_replay(path, image_, &compiles, &stop);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, kReplayLoadStopped);
  EXPECT_EQ(compiles, 0u);
  // The same replay loads when the flag stays false, so the stop above came from the flag and not
  // from the file.
  const std::atomic<bool> go{false};
  auto replay = load_replay(path, image_, &compiles, &go);
  ASSERT_TRUE(replay.has_value()) << replay.error().message;
  EXPECT_EQ(compiles, 3u);

  // Two independent machines start from the same state: one plays the changes back with the kept
  // languages, the other switches live and compiles.
  gba::Machine played = replay->initial.machine.fork().value(), live = replay->initial.machine.fork().value();
  std::optional<Language> played_language = replay->initial.language, live_language = replay->initial.language;
  for (const LanguageChoice& choice : replay->frames[1].language) {
    // `get_if` gives null when the choice is the original texts, which is how both switch
    // functions are told to go back to them.
    const auto* pack = std::get_if<LanguagePackBytes>(&choice);
    auto r = switch_replay_language(*replay, pack, played, played_language, image_);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    r = switch_language(live, image_, live_language, pack);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Compared after each change and not just at the end, so a difference is caught at the change
    // that causes it. ROM, machine state and language are checked apart.
    ASSERT_TRUE(std::ranges::equal(played.bus.rom.bytes(), live.bus.rom.bytes()));
    EXPECT_EQ(json::to_json(played), json::to_json(live));
    EXPECT_EQ(json::to_json(*played_language), json::to_json(*live_language));
  }
}

TEST_F(ReplayLanguageStore, StartRecordCarriesTheCompiledPackAndItsChanges) {
  auto record = build_start_record(machine_, image_, std::nullopt, std::nullopt, language_, PresentationSettings{},
                                   false, 0);
  ASSERT_TRUE(record.has_value()) << record.error().message;
  // The record reads back to the same text.
  auto initial = initial_from_json(record->initial);
  ASSERT_TRUE(initial.has_value()) << initial.error().message;
  ASSERT_TRUE(initial->language.has_value());
  // The text has to come back byte for byte, so nothing in the record is lost or written
  // differently after reading.
  EXPECT_EQ(json::to_json(*initial), record->initial);
  EXPECT_EQ(json::to_json(*initial->language), json::to_json(language_));

  Frame to_b, back;
  to_b.language = {LanguagePackBytes(kPackB.begin(), kPackB.end())};
  back.language = {LanguageOriginal{}};
  const auto path = save({Frame{}, to_b, back});
  auto replay = load_replay(path, image_);
  ASSERT_TRUE(replay.has_value()) << replay.error().message;
  ASSERT_TRUE(replay->initial.language.has_value());
  EXPECT_EQ(json::to_json(*replay->initial.language), json::to_json(language_));
  // The kept language has no image buffer, since the ROM with its texts is already in the machine.
  EXPECT_TRUE(replay->initial.language->runtime_image.empty());
  // The machine runs the runtime ROM with the pack's texts.
  const auto rom = replay->initial.machine.bus.rom.bytes();
  const auto live = machine_.bus.rom.bytes();
  // The form of `equal` with four iterators compares the lengths too, so a ROM that is merely a
  // prefix of the other does not pass.
  EXPECT_TRUE(std::equal(rom.begin(), rom.end(), live.begin(), live.end()));
  EXPECT_EQ(replay->frames[1].language, to_b.language);
}

// Changes the compiled parts of the stored language while its pack bytes stay the same. The load
// has to build label and font from the bytes again and ignore what the file says about them.
TEST_F(ReplayLanguageStore, AStoredLanguageIsCompiledAgainNeverUsedAsStored) {
  const auto path = save({Frame{}});
  change_language(path, "label", "\"Tampered\"");
  change_language(path, "font", R"({"width":5,"height":7,"shadow":false,"rows":[[255,255,255,255,255,255,255]],)"
                                R"("characters":{"A":0},"codes":[200]})");
  change_language(path, "glyph_calls", "7");
  auto replay = load_replay(path, image_);
  ASSERT_TRUE(replay.has_value()) << replay.error().message;
  Language expected = language_;
  // The one stored value that survives, because it counts what happened while the game ran and
  // cannot be had from the pack.
  expected.glyph_calls = 7;  // the counter carries on
  EXPECT_EQ(json::to_json(*replay->initial.language), json::to_json(expected));
}

TEST_F(ReplayLanguageStore, BrokenPacksAreRefusedWithTheirText) {
  const std::string unknown_id = R"({"version":2,"language":"de","name":"x","entries":{"ui.9999":"x"}})";
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> damage;
    std::string expected;
    std::size_t compiles;  // before the refusal: none for a bound crossed
  };
  // The change sits in the third of three frames, which is why the messages say frame 2: they
  // count from 0. Three records also match the frame count of the replay saved for each case.
  auto frames_changing_to = [](std::vector<LanguageChoice> choices) {
    Frame change;
    change.language = std::move(choices);
    return frames_to_json({Frame{}, Frame{}, change});
  };
  // The start pack and 64 others; 65 changes of one frame.
  std::vector<LanguageChoice> other_packs, many_changes(kReplayFrameLanguageChangeLimit + 1, LanguageOriginal{});
  // Packs 0 to 63 are 64 distinct ones, and the start pack A makes 65, one over the limit.
  // `many_changes` repeats the original texts 65 times, so there it is the number of changes that
  // is too high and not the number of packs.
  for (std::size_t i = 0; i < kReplayLanguagePackLimit; ++i) other_packs.push_back(numbered_pack(i));
  // The compile counts show where each load stops. A broken start pack fails in the first compile.
  // A broken pack in a change fails in the second, after the start pack has been compiled. Both
  // limits are checked before any compile.
  const Case cases[] = {
      {"start pack that is no JSON",
       [&](const auto& p) { change_language(p, "bytes", json_bytes("{")); },
       "Invalid replay language: ", 1},
      {"start pack with an unknown text",
       [&](const auto& p) { change_language(p, "bytes", json_bytes(unknown_id)); },
       "Invalid replay language: Unknown text ID: ui.9999", 1},
      {"start pack of no bytes", [&](const auto& p) { change_language(p, "bytes", "[]"); },
       "Invalid replay language: ", 1},
      {"change to a pack with an unknown text",
       [&](const auto& p) { rewrite(p, "input.json", frames_changing_to({bytes_of(unknown_id)}), true); },
       "Invalid replay language change at frame 2: Unknown text ID: ui.9999", 2},
      {"65 distinct packs",
       [&](const auto& p) { rewrite(p, "input.json", frames_changing_to(other_packs), true); },
       "Invalid replay language: more than 64 distinct language packs", 0},
      {"65 changes in a frame",
       [&](const auto& p) { rewrite(p, "input.json", frames_changing_to(many_changes), true); },
       "Invalid replay language: frame 2 makes more than 64 language changes", 0},
  };
  for (const auto& c : cases) {
    const auto path = save({Frame{}, Frame{}, Frame{}});
    c.damage(path);
    std::size_t compiles = 0;
    auto r = load_replay(path, image_, &compiles);
    EXPECT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(compiles, c.compiles) << c.what;
    if (!r) {
      // Compares the beginning only, since a reason from the pack reader may follow the fixed
      // part.
      EXPECT_TRUE(r.error().message.starts_with(c.expected)) << c.what << ": " << r.error().message;
    }
  }
}

}  // namespace
}  // namespace corvanta
