// Replay directories: the start record taken when a recording begins, saving
// a finished recording atomically into "replay-{seconds}-{nanos:09}", the
// list of saved replays, and loading one with every check that makes
// playback safe (versions, cartridge, digests, controls, ROM patches, the
// machine state).
//
// A directory holds `info.json` (the header, indented), `initial.json` (the
// start record) and `input.json` (one Frame per frame), the last two compact.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gba-core/src/exec.h"
#include "gba-core/src/exec_json.h"
#include "src/audio/enhanced_audio.h"
#include "src/common/error.h"
#include "src/common/json_record.h"
#include "src/common/presentation.h"
#include "src/common/presentation_json.h"
#include "src/game/drop_lifetime.h"
#include "src/game/drop_lifetime_json.h"
#include "src/menus/localization.h"
#include "src/replay/frame.h"

namespace corvanta {

inline constexpr std::uint32_t kReplayFormatVersion = 1;
inline constexpr std::string_view kReplayRuntimeVersion = "0.1.4";
// Per file, when saving and when reading.
inline constexpr std::uint64_t kReplayFileLimit = 134217728;
// One hour of play at 2^24 / 280896 frames per second.
inline constexpr std::size_t kReplayFrameLimit = 215019;
// Distinct language packs one replay may use (its start record's and those
// its frames switch to), and language changes one frame may make: each
// change rebuilds the cartridge image, so these bound the work of a load and
// of a frame.
inline constexpr std::size_t kReplayLanguagePackLimit = 64;
inline constexpr std::size_t kReplayFrameLanguageChangeLimit = 64;

struct Info {
  std::uint32_t version = 0;
  std::string runtime;
  std::string rom;  // SHA-256 of the cartridge image
  std::uint64_t created = 0;
  std::uint64_t frames = 0;
  std::string initial_sha256;
  std::string input_sha256;
};

constexpr auto json_record(const Info*) {
  using namespace json;
  return record<Info>("Info", field("version", &Info::version), field("runtime", &Info::runtime),
                      field("rom", &Info::rom), field("created", &Info::created), field("frames", &Info::frames),
                      field("initial_sha256", &Info::initial_sha256), field("input_sha256", &Info::input_sha256));
}

// One run of runtime-ROM bytes that differ from the cartridge: [offset, [bytes]].
using RomPatch = std::pair<std::uint64_t, std::vector<std::uint8_t>>;

struct Initial {
  gba::Machine machine;
  std::vector<RomPatch> patches;
  std::vector<std::uint8_t> tail;  // runtime ROM beyond the cartridge's length
  std::optional<Output> audio;  // Enhanced Output, when it was on
  std::optional<Policy> drops;
  std::optional<Language> language;  // the compiled pack in use; its runtime image is not stored
  PresentationSettings settings;
  bool preserve_cash = false;
  std::uint64_t drop_start = 0;
};

constexpr auto json_record(const Initial*) {
  using namespace json;
  return record<Initial>(
      "Initial", field("machine", &Initial::machine), field("patches", &Initial::patches),
      field("tail", &Initial::tail),
      field("audio", &Initial::audio),
      field("drops", &Initial::drops),
      field("language", &Initial::language),
      field("settings", &Initial::settings), field("preserve_cash", &Initial::preserve_cash),
      field("drop_start", &Initial::drop_start));
}

// The language bounds of a replay, taken change by change in record order:
// the distinct packs so far and the changes of the record being counted.
struct ReplayLanguageBounds {
  std::set<std::string> packs;  // SHA-256 of each distinct pack's bytes
  std::uint64_t record = 0;     // the record whose changes are counted
  std::size_t changes = 0;
};

// Takes a pack the replay uses (the start record's; none: the game's own
// texts) or one more change of record `record`; a pack or change that would
// cross a bound is not taken and fails with the reason ("more than 64
// distinct language packs", "frame N makes more than 64 language changes").
Result<void> take_language_pack(ReplayLanguageBounds& bounds, const LanguagePackBytes* pack);
Result<void> take_language_change(ReplayLanguageBounds& bounds, std::uint64_t record, const LanguagePackBytes* pack);

// A replay being recorded: the start record's bytes, the frames so far and
// the language bounds they have taken, the same a load checks.
struct Recording {
  std::string initial;
  std::vector<Frame> frames;
  ReplayLanguageBounds languages;
};

// A language compiled once for a replay, kept small: the compiled language
// without its runtime image, which is kept as the words it sets in the
// cartridge and its arena beyond it.
using ReplayLanguage = CompiledLanguage;

// A loaded replay: the machine carries the rebuilt runtime ROM; the language
// is compiled again from its pack bytes against the cartridge, and so is
// every language its frames switch to, each distinct one once.
struct Replay {
  Initial initial;
  std::vector<Frame> frames;
  std::uint64_t cursor = 0;
  std::map<LanguagePackBytes, ReplayLanguage> packs;  // by the pack's bytes
  std::optional<ReplayLanguage> original;             // the game's own texts
  ImageFactsRef cartridge;                            // the languages were compiled against it
};

struct ReplayListEntry {
  std::filesystem::path path;
  std::string label;  // "YYYY-MM-DD HH:MM   MM:SS" (UTC creation, duration)
};

// The start record of the running game; the live machine is not changed.
Result<Recording> build_start_record(const gba::Machine& machine, std::span<const std::uint8_t> cartridge,
                                     const std::optional<Output>& audio, const std::optional<Policy>& drops,
                                     const std::optional<Language>& language,
                                     const PresentationSettings& settings, bool preserve_cash, std::uint64_t drop_start);

// Whether `replays_dir` can take a new replay folder: the folder is created
// when missing, and a temporary replay folder is made in it and removed
// again. The error names the folder.
Result<void> check_replays_folder(const std::filesystem::path& replays_dir);

// Saves into a new directory of `replays_dir`: none when there are no frames.
Result<std::optional<std::filesystem::path>> save_replay(Recording recording, const std::filesystem::path& replays_dir,
                                                         std::span<const std::uint8_t> cartridge);

// Saved replays, newest first; a missing folder lists as empty.
Result<std::vector<ReplayListEntry>> list_replays(const std::filesystem::path& replays_dir);

// The language bounds are checked before any language is compiled; `compiles`
// (when given) counts the languages the load compiled, refused or not. Once
// `stop` (when given) is set, the load ends at its next step, before the next
// compile, failing with kReplayLoadStopped.
inline constexpr std::string_view kReplayLoadStopped = "Replay load stopped";
Result<Replay> load_replay(const std::filesystem::path& dir, std::span<const std::uint8_t> cartridge,
                           std::size_t* compiles = nullptr, const std::atomic<bool>* stop = nullptr);

// The compiled language a played-back change switches to (pack none: the
// game's own texts), with its runtime image; from the load's compiles, or
// compiled now for a change the load did not see.
Result<Language> replay_language(const Replay& replay, const LanguagePackBytes* pack,
                                 std::span<const std::uint8_t> cartridge);

// A played-back change: the machine switches to that language (as
// replay_language gives it) without building its whole image, so a switch
// to a language the load compiled copies no cartridge.
Result<void> switch_replay_language(const Replay& replay, const LanguagePackBytes* pack, gba::Machine& machine,
                                    std::optional<Language>& installed, std::span<const std::uint8_t> cartridge);

// A replay file's bytes; more than kReplayFileLimit fails.
Result<std::vector<std::uint8_t>> read_capped(const std::filesystem::path& path);

Result<Info> info_from_json(std::string_view bytes);
Result<Initial> initial_from_json(std::string_view bytes);

// The list label of a replay created at `created` with `frames` frames.
std::string replay_label(std::uint64_t created, std::uint64_t frames);

}  // namespace corvanta
