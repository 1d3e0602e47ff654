/*
 * Writes a run to a folder as it is played, and reads the recorded settings back.
 * start_session_recording comes first: it makes the folder and returns the SessionRecorder, whose
 * writers and last-written state the record functions share. Key and aim rows are written only on
 * a change, hash rows at every call; they may wait in the writers until a flush at every 60th
 * frame or at the summary. Camera and language lines flush the input writer at once, taking
 * earlier key rows with them.
 */
#include "src/runner/session_recorder.h"

#include <bit>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "src/common/hash.h"
#include "src/common/json.h"
#include "src/common/text.h"
#include "src/common/uint_parse.h"
#include "src/platform/files.h"
#include "src/session/save_media.h"

namespace corvanta {

namespace {

Result<void> write_through(platform::OutputFile& file, std::string_view text) {
  if (auto r = file.write(text); !r) return r;
  return file.flush();
}

// Lines of info.txt, a carriage return at their end dropped.
template <class F>
void for_each_setting_line(std::string_view text, F&& f) {
  for (std::string_view line : split_lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (f(line)) return;
  }
}

// The value of the first line starting with `key` whose remainder parses.
template <class T>
std::optional<T> number_setting(std::string_view text, std::string_view key) {
  std::optional<T> found;
  for_each_setting_line(text, [&](std::string_view line) {
    if (!line.starts_with(key)) return false;
    // A line with the key but an unreadable value leaves `found` empty and the search goes on:
    // "drop_lifetime_seconds=x" followed by "drop_lifetime_seconds=30" gives 30.
    if (auto value = parse_unsigned<T>(line.substr(key.size()))) found = *value;
    return found.has_value();
  });
  return found;
}

bool flag_setting(std::string_view text, std::string_view flag) {
  bool found = false;
  // The assigned value is also the stop signal. The whole line must match, so "preserve_cash=10"
  // does not set the "preserve_cash=1" flag.
  for_each_setting_line(text, [&](std::string_view line) { return found = line == flag; });
  return found;
}

}  // namespace

Result<SessionRecorder> start_session_recording(const std::filesystem::path& dir, const gba::Machine& machine,
                                                const std::filesystem::path& rom,
                                                std::span<const std::filesystem::path> libraries) {
  if (auto made = platform::create_directory_new(dir); !made) return std::unexpected(made.error());
  SessionRecorder session;
  session.dir = dir;
  auto input = platform::OutputFile::create_new(dir / "input.gba-input", "gba-input v1\n");
  if (!input) return std::unexpected(input.error());
  session.input_writer = std::move(*input);
  // Without this flush the header could stay in the writer until a later event or hash row flushes
  // it.
  if (auto r = session.input_writer.flush(); !r) return std::unexpected(r.error());
  auto frames = platform::OutputFile::create_new(dir / "frames.csv", kFramesCsvHeader);
  if (!frames) return std::unexpected(frames.error());
  session.frames_writer = std::move(*frames);
  if (auto r = session.frames_writer.flush(); !r) return std::unexpected(r.error());

  // The span views the machine's own memory, so initial.sav holds the bytes as they are when
  // recording starts.
  if (auto memory = current_save_memory(machine.bus)) {
    std::string_view bytes(reinterpret_cast<const char*>(memory->data()), memory->size());
    if (auto r = platform::write_new_file_synced((dir / "initial.sav").string(), bytes); !r) {
      return std::unexpected(r.error());
    }
  }
  // Absolute paths keep the entries valid from another working directory. info.txt is created only
  // after every path is resolved, so an error before that leaves no info.txt.
  auto rom_path = platform::absolute_path(rom);
  if (!rom_path) return std::unexpected(rom_path.error());
  std::string info = fmt::format(
      "corvanta-session v1\nrom={}\ninitial_frame={}\ninput=input.gba-input\ninitial_save=initial.sav\n",
      rom_path->string(), machine.bus.frames);
  for (const auto& library : libraries) {
    auto path = platform::absolute_path(library);
    if (!path) return std::unexpected(path.error());
    info += fmt::format("library={}\n", path->string());
  }
  auto info_file = platform::OutputFile::create_new(dir / "info.txt", info);
  if (!info_file) return std::unexpected(info_file.error());
  if (auto r = info_file->close(); !r) return std::unexpected(r.error());
  return session;
}

Result<void> append_session_info(const SessionRecorder& session, std::string_view lines) {
  const std::filesystem::path path = session.dir / "info.txt";
  auto appended = [&]() -> Result<void> {
    auto file = platform::open_append_file(path);
    if (!file) return std::unexpected(file.error());
    if (auto r = platform::write_all(*file, lines); !r) return r;
    return platform::close_file(*file);
  }();
  if (!appended) return std::unexpected(platform::cannot_write(appended.error(), path));
  return {};
}

Result<void> record_camera_event(SessionRecorder& session, std::uint64_t frame, std::uint8_t mode) {
  // fmt prints the 8-bit mode as a number, not a character. The leading # makes parse_input_script
  // pass over the line; read_camera_events collects it, but fails on modes above 3 or frames that
  // go back.
  return write_through(session.input_writer, fmt::format("# camera {} {}\n", frame, mode));
}

Result<void> record_language_event(SessionRecorder& session, std::uint64_t frame,
                                   const std::vector<std::uint8_t>* pack) {
  std::string line = fmt::format("# language {} ", frame);
  if (pack == nullptr) {
    line += "null";
  } else {
    const std::string_view text(reinterpret_cast<const char*>(pack->data()), pack->size());
    // Checked before anything is written, so a refused pack leaves no partial line. JSON escaping
    // then keeps the pack's own line breaks from splitting the row.
    if (!is_valid_utf8(text)) return fail("Recorded language pack is not UTF-8 text");
    json::append_escaped(line, text);
  }
  line += '\n';
  return write_through(session.input_writer, line);
}

Result<void> record_input_mask(SessionRecorder& session, std::uint64_t frame, std::uint16_t mask) {
  // `mask_written` is needed because `last_mask` starts at 0: a first mask of 0 would otherwise
  // look unchanged and get no row. Both fields change only after a successful write, so a failed
  // row does not count as written.
  if (session.mask_written && mask == session.last_mask) return {};
  if (auto r = session.input_writer.write(fmt::format("{} {:03x}\n", frame, mask)); !r) return r;
  session.mask_written = true;
  session.last_mask = mask;
  return {};
}

// The aim file is created at the first active call. If that is frame 120 with angle 300, the rows
// are "0 none" and "120 300"; going inactive at frame 150 adds "150 none". An angle that changes
// while inactive writes nothing.
Result<void> record_aim_row(SessionRecorder& session, std::uint64_t frame, bool active, std::uint16_t angle) {
  if (active && !session.aim_writer) {
    std::string header = "gba-aim v1\n";
    if (frame != 0) header += "0 none\n";
    auto file = platform::OutputFile::create_new(session.dir / "aim.gba-aim", header);
    if (!file) return std::unexpected(file.error());
    session.aim_writer = std::move(*file);
    session.aim_active = false;
  }
  if (session.aim_writer) {
    if (active && (!session.aim_active || angle != session.aim_angle)) {
      if (auto r = session.aim_writer->write(fmt::format("{} {}\n", frame, angle)); !r) return r;
    } else if (!active && session.aim_active) {
      if (auto r = session.aim_writer->write(fmt::format("{} none\n", frame)); !r) return r;
    }
  }
  session.aim_active = active;
  session.aim_angle = angle;
  return {};
}

namespace {

// The frame rows go last: if flushing the input or aim rows fails, this call leaves the hash rows
// unflushed.
Result<void> flush_session_writers(SessionRecorder& session) {
  if (auto r = session.input_writer.flush(); !r) return r;
  if (session.aim_writer) {
    if (auto r = session.aim_writer->flush(); !r) return r;
  }
  return session.frames_writer.flush();
}

}  // namespace

Result<void> record_frame_hashes(SessionRecorder& session, std::uint64_t frame, std::uint64_t picture_hash,
                                 std::uint64_t audio_hash) {
  if (auto r = session.frames_writer.write(fmt::format("{},{:016x},{:016x}\n", frame, picture_hash, audio_hash)); !r)
    return r;
  if (frame % 60 == 0) return flush_session_writers(session);
  return {};
}

Result<void> write_session_summary(SessionRecorder& session, std::uint64_t frames, std::uint64_t native_dispatches,
                                   std::uint64_t interpreted_steps) {
  // Rows since the last 60-frame flush may still be pending; flushing first means summary.txt is
  // created only after they went through.
  if (auto r = flush_session_writers(session); !r) return r;
  auto text = fmt::format("frames={}\nnative_dispatches={}\ninterpreted_steps={}\n", frames, native_dispatches,
                          interpreted_steps);
  auto summary = platform::OutputFile::create_new(session.dir / "summary.txt", text);
  if (!summary) return std::unexpected(summary.error());
  if (auto r = summary->close(); !r) return r;
  fmt::print("Recorded session: {}\n", session.dir.string());
  return {};
}

SessionSettings parse_session_settings(std::string_view text) {
  SessionSettings s;
  // The first readable line wins, so appending a second value with append_session_info does not
  // replace the first. A missing key leaves the number empty.
  s.drop_lifetime_seconds = number_setting<std::uint32_t>(text, "drop_lifetime_seconds=");
  s.drop_lifetime_after_frame = number_setting<std::uint64_t>(text, "drop_lifetime_after_frame=");
  s.preserve_cash = flag_setting(text, "preserve_cash=1");
  s.had_language_pack = flag_setting(text, "language_pack=language-pack.json");
  return s;
}

}  // namespace corvanta
