/*
 * Saves recordings as replay folders, lists them and loads them back. Saving describes the ROM as
 * patches against the cartridge plus a tail, and writes three files into a temporary folder that
 * gets its final name once complete. Loading checks info.json first, then the hashes of the other
 * two files, then the parsed values and the language bounds, and compiles languages last. The
 * compiled languages stay in the Replay, where replay_language and switch_replay_language look
 * them up.
 */
#include "src/replay/replay.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "src/common/sha256.h"
#include "src/platform/clock.h"
#include "src/platform/files.h"

namespace corvanta {

namespace {

constexpr const char* kInvalidAudio = "Invalid replay audio state";

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// From `at` on, the first offset where the runtime ROM differs from the
// cartridge (the cartridge's length when none). Equal blocks are passed with
// memcmp: a language changes a few words of the 16 MiB.
std::size_t next_difference(std::span<const std::uint8_t> rom, std::span<const std::uint8_t> cartridge,
                            std::size_t at) {
  // `at` must not pass the cartridge's length, as end - at is unsigned, and the ROM must be at
  // least as long as the cartridge, which build_start_record checks. With 600 equal bytes from 0,
  // the block loop stops at 512 and the byte loop covers the other 88.
  constexpr std::size_t kBlock = 256;
  const std::size_t end = cartridge.size();
  while (end - at >= kBlock && std::memcmp(rom.data() + at, cartridge.data() + at, kBlock) == 0) at += kBlock;
  while (at != end && rom[at] == cartridge[at]) ++at;
  return at;
}

// Maximal runs where the runtime ROM differs from the cartridge, ascending.
std::vector<RomPatch> rom_patches(std::span<const std::uint8_t> rom, std::span<const std::uint8_t> cartridge) {
  std::vector<RomPatch> patches;
  const std::size_t end = cartridge.size();
  for (std::size_t at = next_difference(rom, cartridge, 0); at != end;) {
    // The byte at `at` differs, so each run holds at least one byte and the loop advances.
    // Differences at 5, 6 and 9 give two patches: two bytes at 5 and one byte at 9.
    std::size_t run_end = at;
    while (run_end != end && rom[run_end] != cartridge[run_end]) ++run_end;
    const auto first = rom.begin() + static_cast<std::ptrdiff_t>(at);
    patches.emplace_back(at, std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(run_end - at)));
    at = next_difference(rom, cartridge, run_end);
  }
  return patches;
}

// The cartridge with the patches applied in file order and the tail appended.
Result<std::vector<std::uint8_t>> rebuild_rom(std::span<const std::uint8_t> cartridge,
                                              const std::vector<RomPatch>& patches,
                                              const std::vector<std::uint8_t>& tail) {
  std::vector<std::uint8_t> rom;
  rom.reserve(cartridge.size() + tail.size());
  rom.assign(cartridge.begin(), cartridge.end());
  std::uint64_t previous_end = 0;
  for (const auto& [offset, bytes] : patches) {
    const std::uint64_t n = bytes.size();
    // Comparing the length with the space left avoids the overflow that offset + n could have. In
    // a cartridge of 100 bytes, a patch at 98 may hold at most 2.
    if (offset > cartridge.size() || n > cartridge.size() - offset) return fail_text("Invalid replay ROM patch");
    // Patches must ascend, so one out of order fails here too. After a patch covering 10 to 13,
    // previous_end is 14: offset 12 is refused and 14 accepted.
    if (offset < previous_end) return fail_text("Overlapping replay ROM patches");
    std::copy(bytes.begin(), bytes.end(), rom.begin() + static_cast<std::ptrdiff_t>(offset));
    previous_end = offset + n;
  }
  rom.insert(rom.end(), tail.begin(), tail.end());
  return rom;
}

// The fields' types admit more than these ranges, such as a key mask of 1024, so the values are
// checked after parsing. A frame without an aim passes.
bool controls_valid(const std::vector<Frame>& frames, std::uint64_t expected) {
  return frames.size() == expected && std::ranges::all_of(frames, [](const Frame& f) {
           return f.keys <= 1023 && f.camera <= 3 && (!f.aim || *f.aim <= 1023);
         });
}

// The language a replay compiled for the pack (none: the game's own texts).
const ReplayLanguage* find_language(const Replay& replay, const LanguagePackBytes* pack) {
  // A null result means only that the language has not been compiled for this replay; callers then
  // compile it or report their own error.
  if (!pack) return replay.original ? &*replay.original : nullptr;
  auto found = replay.packs.find(*pack);
  return found != replay.packs.end() ? &found->second : nullptr;
}

// The replay's language bounds, checked before anything is compiled: the
// start record's pack, then each frame's changes in order.
Result<void> check_language_bounds(const Replay& replay) {
  ReplayLanguageBounds bounds;
  // The lambda gathers the early returns, so that one place below puts the context before
  // whichever bound failed.
  auto checked = [&]() -> Result<void> {
    if (const auto& start = replay.initial.language) {
      if (auto ok = take_language_pack(bounds, &start->bytes); !ok) return ok;
    }
    for (std::size_t i = 0; i < replay.frames.size(); ++i) {
      for (const LanguageChoice& choice : replay.frames[i].language) {
        // get_if gives null for a choice without pack bytes, the game's own texts. That counts as
        // a change of the frame but not as a pack.
        if (auto ok = take_language_change(bounds, i, std::get_if<LanguagePackBytes>(&choice)); !ok) return ok;
      }
    }
    return {};
  }();
  if (!checked) return std::unexpected(with_context(checked.error(), "Invalid replay language: {}"));
  return {};
}

// Whether the replay uses languages: its start record's, or a frame's change.
bool has_language(const Replay& replay) {
  return replay.initial.language ||
         std::ranges::any_of(replay.frames, [](const Frame& f) { return !f.language.empty(); });
}

// Whether a load was asked to stop.
bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

// Compiles each distinct language of the replay once (its bounds checked).
struct LanguageCompiler {
  // Compiled languages are stored here as they are made. Its cartridge facts must be set before
  // the first compile, which reads them.
  Replay& replay;
  // May be null. Counts compiles begun, including those that fail.
  std::size_t* compiles;
  // May be null. It is polled before a compile, so one already begun runs to its end.
  const std::atomic<bool>* stop;

  // The compiled language of the pack (none: the game's own texts); a pack
  // that does not compile fails with `context` before its error.
  Result<const ReplayLanguage*> compiled(const LanguagePackBytes* pack, std::string_view context) {
    // A language already kept is returned before the stop flag is looked at and without raising
    // the count.
    if (const ReplayLanguage* kept = find_language(replay, pack)) return kept;
    if (stopped(stop)) return fail_text(std::string(kReplayLoadStopped));
    if (compiles) ++*compiles;
    auto language = compile_language_image(replay.cartridge, pack);
    if (!language) return fail("{}{}", context, language.error().message);
    ReplayLanguage kept = std::move(*language);
    if (!pack) return &replay.original.emplace(std::move(kept));
    return &replay.packs.emplace(*pack, std::move(kept)).first->second;
  }

  // The stored language is never used as it is: it is compiled again from
  // its pack bytes against the verified cartridge, so fonts and texts patched
  // into the game come from the pack alone. Its counter of glyph calls
  // carries on, and the machine's runtime ROM already holds its texts.
  Result<void> start_language() {
    std::optional<Language>& language = replay.initial.language;
    if (!language) return {};
    auto kept = compiled(&language->bytes, "Invalid replay language: ");
    if (!kept) return std::unexpected(kept.error());
    // The assignment below replaces the whole language, counter included, so the stored count is
    // read first and put back after.
    const std::uint64_t glyph_calls = language->glyph_calls;
    language = (*kept)->language;
    language->glyph_calls = glyph_calls;
    return {};
  }

  // Every language a frame switches to must load, so that a playback never
  // stops half-way on a broken change.
  Result<void> frame_changes() {
    for (std::size_t i = 0; i < replay.frames.size(); ++i) {
      const std::vector<LanguageChoice>& changes = replay.frames[i].language;
      if (changes.empty()) continue;
      const std::string context = fmt::format("Invalid replay language change at frame {}: ", i);
      for (const LanguageChoice& choice : changes) {
        // The pointer is not needed here: the call matters because it keeps the language in the
        // replay. A choice that repeats an earlier one costs a lookup.
        if (auto kept = compiled(std::get_if<LanguagePackBytes>(&choice), context); !kept) {
          return std::unexpected(kept.error());
        }
      }
    }
    return {};
  }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
struct CivilDate {
  std::int64_t year;
  // Both count from 1.
  unsigned month, day;
};
CivilDate civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01. With years that begin in March the leap day comes last, so it
  // shifts no other month.
  z += 719468;
  // An era is 400 years or 146097 days. The correction for negative z makes the division round
  // down, which keeps doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far, so that dividing by 365 gives the year of the era, 0
  // to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months since March: five months in a row from March or August take 153 days, which this linear
  // formula reproduces.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March year before, hence the added one. Day 0 traces as era
  // 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1 January of 369 + 1600 + 1 = 1970.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

// `tmp` must exist already. When a write fails it is left as it is, and save_replay removes it.
Result<std::filesystem::path> write_replay_directory(const Recording& recording, const std::filesystem::path& tmp,
                                                     const std::filesystem::path& final_path,
                                                     std::span<const std::uint8_t> cartridge, std::uint64_t created) {
  const std::string input = frames_to_json(recording.frames);
  // read_capped applies the same limit on loading, so these two files are refused before anything
  // is written if they could not be read back.
  if (recording.initial.size() > kReplayFileLimit || input.size() > kReplayFileLimit) {
    return fail_text("Replay exceeds the file size limit");
  }
  // The hashes cover the very bytes written below; load_replay compares them before it parses
  // either file.
  const Info info{kReplayFormatVersion,
                  std::string(kReplayRuntimeVersion),
                  sha256_hex(cartridge),
                  created,
                  recording.frames.size(),
                  sha256_hex(recording.initial),
                  sha256_hex(input)};
  // Each file is new in the new folder (anything already in its place was
  // put there by someone else and is left alone), complete and on the disk
  // before the next.
  const std::string info_text = json::to_json(info, json::Layout::Pretty);
  for (const auto& [name, bytes] : {std::pair<const char*, std::string_view>{"initial.json", recording.initial},
                                    {"input.json", input},
                                    {"info.json", info_text}}) {
    if (auto w = platform::write_new_file_synced(tmp / name, bytes); !w) return std::unexpected(w.error());
  }
  // The folder's entries reach the disk before the rename, so a crash does not leave the final
  // name on a folder that lacks some of its files.
  if (auto w = platform::sync_directory(tmp); !w) return std::unexpected(platform::cannot_write(w.error(), tmp));
  if (auto w = platform::rename_file(tmp, final_path); !w) {
    return std::unexpected(platform::cannot_write(w.error(), final_path));
  }
  // The new name is an entry of the parent folder, so the rename lasts through a power loss only
  // once the parent is synced.
  if (auto w = platform::sync_directory(final_path.parent_path()); !w) {
    return std::unexpected(platform::cannot_write(w.error(), final_path.parent_path()));
  }
  return final_path;
}

// A new replay's name, "replay-{seconds}-{nanos:09}" from the wall clock,
// and its temporary folder, created in the replays folder.
struct NewReplayFolder {
  std::string name;
  std::filesystem::path tmp;
  std::uint64_t created = 0;  // the seconds of the name
};
Result<NewReplayFolder> new_replay_folder(const std::filesystem::path& replays_dir) {
  auto now = platform::wall_clock();
  if (!now) return std::unexpected(now.error());
  // The padding makes names from the same second sort by time, which list_replays uses to break
  // ties: 5 becomes 000000005 and sorts before 000000010.
  NewReplayFolder folder{fmt::format("replay-{}-{:09}", now->seconds, now->nanos), {}, now->seconds};
  // The leading dot keeps an unfinished folder out of list_replays, which takes names starting
  // with "replay-". Sharing the parent with the final folder lets a plain rename finish the save.
  folder.tmp = replays_dir / fmt::format(".{}.tmp", folder.name);
  if (auto w = platform::create_directory_new(folder.tmp); !w) return std::unexpected(w.error());
  return folder;
}

}  // namespace

Result<Recording> build_start_record(const gba::Machine& machine, std::span<const std::uint8_t> cartridge,
                                     const std::optional<Output>& audio, const std::optional<Policy>& drops,
                                     const std::optional<Language>& language,
                                     const PresentationSettings& settings, bool preserve_cash, std::uint64_t drop_start) {
  auto copy = machine.fork();
  if (!copy) return std::unexpected(copy.error());
  if (auto ok = copy->bus.validate_snapshot(cartridge.size()); !ok) return std::unexpected(ok.error());
  // An invalid state would be saved and then refused on loading.
  if (audio && !audio->is_valid()) return fail_text(kInvalidAudio);
  // The span looks into the fork, so patches and tail are taken from it before the fork is moved
  // into the record.
  const std::span<const std::uint8_t> rom = copy->bus.rom.bytes();
  // rom_patches reads the ROM over the cartridge's whole length and the tail starts where that
  // ends, so a shorter ROM has to stop here.
  if (rom.size() < cartridge.size()) return fail_text("Invalid runtime ROM");
  Initial initial;
  initial.patches = rom_patches(rom, cartridge);
  initial.tail.assign(rom.begin() + static_cast<std::ptrdiff_t>(cartridge.size()), rom.end());
  initial.machine = std::move(*copy);
  initial.audio = audio;
  initial.drops = drops;
  ReplayLanguageBounds bounds;
  if (language) {
    if (auto ok = take_language_pack(bounds, &language->bytes); !ok) return std::unexpected(ok.error());
    initial.language = *language;
    // Not stored: the move frees the copy's buffer.
    initial.language->runtime_image = std::vector<std::uint8_t>();
  }
  initial.settings = settings;
  initial.preserve_cash = preserve_cash;
  initial.drop_start = drop_start;
  // The recording starts without frames. Its bounds already hold the start pack's digest, so a
  // later change back to that pack takes no second place.
  return Recording{json::to_json(initial), {}, std::move(bounds)};
}

// Packs are told apart by their SHA-256 digest. A known pack passes even when the limit is
// reached, because the lookup comes before the size test; a null pack takes no place at all.
Result<void> take_language_pack(ReplayLanguageBounds& bounds, const LanguagePackBytes* pack) {
  if (!pack) return {};
  std::string digest = sha256_hex(*pack);
  if (bounds.packs.contains(digest)) return {};
  if (bounds.packs.size() == kReplayLanguagePackLimit) {
    return fail("more than {} distinct language packs", kReplayLanguagePackLimit);
  }
  bounds.packs.insert(std::move(digest));
  return {};
}

Result<void> take_language_change(ReplayLanguageBounds& bounds, std::uint64_t record, const LanguagePackBytes* pack) {
  // A different record number starts a new count, so the changes of one record have to arrive
  // together, as the loop in check_language_bounds delivers them.
  if (record != bounds.record) {
    bounds.record = record;
    bounds.changes = 0;
  }
  if (bounds.changes == kReplayFrameLanguageChangeLimit) {
    return fail("frame {} makes more than {} language changes", record, kReplayFrameLanguageChangeLimit);
  }
  // The count rises only after the pack is accepted, so a refused change is not counted.
  if (auto ok = take_language_pack(bounds, pack); !ok) return ok;
  ++bounds.changes;
  return {};
}

// The probe folder is made by the same function that save_replay uses, so a folder that cannot
// take a replay shows up before a recording depends on it.
Result<void> check_replays_folder(const std::filesystem::path& replays_dir) {
  if (auto w = platform::create_directory_tree(replays_dir); !w) {
    return std::unexpected(with_context(w.error(), "{}: {}", replays_dir.string()));
  }
  // The probe's error names the folder it could not make.
  auto probe = new_replay_folder(replays_dir);
  if (!probe) return std::unexpected(probe.error());
  if (auto w = platform::remove_tree(probe->tmp); !w) {
    return std::unexpected(with_context(w.error(), "{}: {}", probe->tmp.string()));
  }
  return {};
}

Result<std::optional<std::filesystem::path>> save_replay(Recording recording, const std::filesystem::path& replays_dir,
                                                         std::span<const std::uint8_t> cartridge) {
  // load_replay refuses a frame count below 1, so an empty recording creates nothing and gives an
  // empty result, not an error.
  if (recording.frames.empty()) return std::nullopt;
  if (auto w = platform::create_directory_tree(replays_dir); !w) {
    return std::unexpected(platform::cannot_write(w.error(), replays_dir));
  }
  auto folder = new_replay_folder(replays_dir);
  if (!folder) return std::unexpected(folder.error());
  const auto& [name, tmp, created] = *folder;
  auto saved = write_replay_directory(recording, tmp, replays_dir / name, cartridge, created);
  // The result of the removal is ignored, so that the caller gets the error that stopped the save.
  if (!saved) {
    (void)platform::remove_tree(tmp);
    return std::unexpected(saved.error());
  }
  return std::optional<std::filesystem::path>(std::move(*saved));
}

std::string replay_label(std::uint64_t created, std::uint64_t frames) {
  // The cap is the last second of the year 9999, which keeps the year at four digits and the cast
  // to a signed number in range.
  const std::uint64_t s = std::min<std::uint64_t>(created, 253402300799ull);
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(s / 86400));
  // A frame takes 280896 cycles of a 16777216 Hz clock, about 59.73 frames a second. 3600 frames
  // last 60.27 seconds, cut to 60 and shown as 01:00.
  const auto d = static_cast<std::uint64_t>(static_cast<double>(frames) * 280896.0 / 16777216.0);
  // The date and time are UTC. The length has no hours field, so 75 minutes appear as 75:00.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}   {:02}:{:02}", date.year, date.month, date.day, (s / 3600) % 24,
                     (s / 60) % 60, d / 60, d % 60);
}

Result<std::vector<ReplayListEntry>> list_replays(const std::filesystem::path& replays_dir) {
  // A folder whose metadata cannot be had counts as holding no replays, as before the first save.
  if (!platform::metadata(replays_dir)) return std::vector<ReplayListEntry>{};
  auto entries = platform::list_directory(replays_dir, platform::LinkMode::NoFollow);
  if (!entries) return std::unexpected(entries.error());
  // Keeps the creation seconds for sorting, since the label shows only minutes.
  struct Listed {
    ReplayListEntry entry;
    std::uint64_t created;
  };
  std::vector<Listed> listed;
  for (auto& e : *entries) {
    if (e.type != platform::EntryType::Directory || !e.name.starts_with("replay-")) continue;
    auto bytes = read_capped(e.path / "info.json");
    // A folder with an unreadable or unsuitable info.json is passed over, so it does not hide the
    // others. The ROM and runtime are not compared here, so load_replay may still refuse a listed
    // replay.
    if (!bytes) continue;
    auto info = info_from_json(as_text(*bytes));
    if (!info || info->version != kReplayFormatVersion || info->frames < 1 || info->frames > kReplayFrameLimit) {
      continue;
    }
    listed.push_back({{e.path, replay_label(info->created, info->frames)}, info->created});
  }
  // Newest first; within one second the greater path, and so the later nanoseconds, comes first.
  std::ranges::stable_sort(listed, [](const Listed& a, const Listed& b) {
    if (a.created != b.created) return a.created > b.created;
    return a.entry.path > b.entry.path;
  });
  std::vector<ReplayListEntry> out;
  out.reserve(listed.size());
  for (auto& l : listed) out.push_back(std::move(l.entry));
  return out;
}

Result<Replay> load_replay(const std::filesystem::path& dir, std::span<const std::uint8_t> cartridge,
                           std::size_t* compiles, const std::atomic<bool>* stop) {
  auto info_bytes = read_capped(dir / "info.json");
  if (!info_bytes) return std::unexpected(info_bytes.error());
  auto info = info_from_json(as_text(*info_bytes));
  if (!info) return std::unexpected(info.error());
  // The patches in the start record fit only the cartridge they were taken from, so its hash must
  // match before the larger files are read.
  if (info->version != kReplayFormatVersion || info->runtime != kReplayRuntimeVersion ||
      info->rom != sha256_hex(cartridge) || info->frames < 1 || info->frames > kReplayFrameLimit) {
    return fail_text("Incompatible replay version or ROM");
  }
  auto initial_bytes = read_capped(dir / "initial.json");
  if (!initial_bytes) return std::unexpected(initial_bytes.error());
  auto input_bytes = read_capped(dir / "input.json");
  if (!input_bytes) return std::unexpected(input_bytes.error());
  // A match shows that the files agree with info.json, not that their values are in range, so the
  // checks after parsing are still needed.
  if (sha256_hex(*initial_bytes) != info->initial_sha256 || sha256_hex(*input_bytes) != info->input_sha256) {
    return fail_text("Replay is incomplete or damaged");
  }
  if (stopped(stop)) return fail_text(std::string(kReplayLoadStopped));
  auto initial = initial_from_json(as_text(*initial_bytes));
  if (!initial) return std::unexpected(initial.error());
  auto frames = frames_from_json(as_text(*input_bytes));
  if (!frames) return std::unexpected(frames.error());
  if (!controls_valid(*frames, info->frames)) return fail_text("Invalid replay controls");
  auto rom = rebuild_rom(cartridge, initial->patches, initial->tail);
  if (!rom) return std::unexpected(rom.error());
  // The record holds only the ROM's differences, so the machine gets its full ROM here, before its
  // snapshot is validated.
  initial->machine.bus.rom = gba::SharedRom::from_bytes(std::move(*rom));
  if (auto ok = initial->machine.bus.validate_snapshot(cartridge.size()); !ok) return std::unexpected(ok.error());
  if (initial->audio && !initial->audio->is_valid()) return fail_text(kInvalidAudio);
  Replay replay{std::move(*initial), std::move(*frames), 0, {}, {}, {}};
  if (auto ok = check_language_bounds(replay); !ok) return std::unexpected(ok.error());
  // Every compile of the load uses the cartridge's facts looked up once.
  if (has_language(replay)) replay.cartridge = verified_image_facts(cartridge);
  // The start language goes first, and frames that return to it find it kept. A start on pack A
  // with changes to B, A and B needs two compiles.
  LanguageCompiler compiler{replay, compiles, stop};
  if (auto ok = compiler.start_language(); !ok) return std::unexpected(ok.error());
  if (auto ok = compiler.frame_changes(); !ok) return std::unexpected(ok.error());
  return replay;
}

Result<Language> replay_language(const Replay& replay, const LanguagePackBytes* pack,
                                 std::span<const std::uint8_t> cartridge) {
  const ReplayLanguage* kept = find_language(replay, pack);
  // A pack that the load did not meet is compiled now, from the cartridge passed in.
  if (!kept) return compile_language_choice(cartridge, pack);
  Language language = kept->language;
  // The image is built for the returned copy only. A kept language implies that the cartridge
  // facts are set, because its compile used them.
  language.runtime_image = runtime_image_of(*replay.cartridge, kept->image);
  return language;
}

Result<void> switch_replay_language(const Replay& replay, const LanguagePackBytes* pack, gba::Machine& machine,
                                    std::optional<Language>& installed, std::span<const std::uint8_t> cartridge) {
  if (const ReplayLanguage* kept = find_language(replay, pack)) {
    return switch_to_compiled(machine, replay.cartridge, installed, kept->language, kept->image, !pack);
  }
  // A replay loaded without languages has no facts, so they are looked up here. The replay is
  // const: neither they nor the compiled language are kept for the next switch.
  const ImageFactsRef facts = replay.cartridge ? replay.cartridge : verified_image_facts(cartridge);
  auto compiled = compile_language_image(facts, pack);
  if (!compiled) return std::unexpected(compiled.error());
  // This language belongs to the call and can be moved from, while the kept one above has to stay
  // intact for later switches.
  return switch_to_compiled(machine, facts, installed, std::move(compiled->language), compiled->image, !pack);
}

Result<std::vector<std::uint8_t>> read_capped(const std::filesystem::path& path) {
  // Asking for one byte more than the limit tells a file of exactly that size, which passes, from
  // a longer one, without reading the longer one whole.
  auto bytes = platform::read_file_prefix(path, kReplayFileLimit + 1);
  if (!bytes) return std::unexpected(platform::cannot_read(bytes.error(), path));
  if (bytes->size() > kReplayFileLimit) return fail_text("Replay file is too large");
  return bytes;
}

// Parses only; list_replays and load_replay each check the version and the frame count themselves.
Result<Info> info_from_json(std::string_view bytes) { return json::from_json<Info>(bytes); }

// The machine in the result has yet to get its ROM, which load_replay rebuilds from the patches
// and the tail.
Result<Initial> initial_from_json(std::string_view bytes) { return json::from_json<Initial>(bytes); }

}  // namespace corvanta
