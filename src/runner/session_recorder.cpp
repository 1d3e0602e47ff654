#include "src/runner/session_recorder.h"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "src/common/hash.h"
#include "src/common/uint_parse.h"
#include "src/platform/files.h"
#include "src/runner/save_media.h"

namespace corvanta {

namespace {

Result<void> write_through(platform::OutputFile& file, std::string_view text) {
  if (auto r = file.write(text); !r) return r;
  return file.flush();
}

Result<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
  if (path.empty()) return fail("cannot make an empty path absolute");
  std::error_code ec;
  auto out = std::filesystem::absolute(path, ec);
  if (ec) return fail_text(platform::system_error_text(ec.value()));
  return out;
}

// The value of the first line starting with `key` whose remainder parses.
template <class T>
std::optional<T> number_setting(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(key)) continue;
    if (auto value = parse_unsigned<T>(line.substr(key.size()))) return *value;
  }
  return std::nullopt;
}

bool flag_setting(std::string_view text, std::string_view flag) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == flag) return true;
  }
  return false;
}

}  // namespace

std::uint64_t hash_halfwords(std::span<const std::uint16_t> values) {
  std::uint64_t h = kFnvOffsetBasis;
  for (std::uint16_t v : values) {
    h = fnv1a_update_byte(h, static_cast<std::uint8_t>(v & 0xFF));
    h = fnv1a_update_byte(h, static_cast<std::uint8_t>(v >> 8));
  }
  return h;
}

std::uint64_t hash_samples(std::span<const std::int16_t> samples) {
  return hash_halfwords({reinterpret_cast<const std::uint16_t*>(samples.data()), samples.size()});
}

Result<SessionRecorder> start_session_recording(const std::filesystem::path& dir, const gba::Machine& machine,
                                                const std::filesystem::path& rom,
                                                std::span<const std::filesystem::path> libraries) {
  std::error_code ec;
  if (!std::filesystem::create_directory(dir, ec)) {
    return fail_text(platform::system_error_text(ec ? ec.value() : EEXIST));
  }
  SessionRecorder session;
  session.dir = dir;
  auto input = platform::OutputFile::create_new(dir / "input.gba-input", "gba-input v1\n");
  if (!input) return std::unexpected(input.error());
  session.input_writer = std::move(*input);
  if (auto r = session.input_writer.flush(); !r) return std::unexpected(r.error());
  auto frames = platform::OutputFile::create_new(dir / "frames.csv", kFramesCsvHeader);
  if (!frames) return std::unexpected(frames.error());
  session.frames_writer = std::move(*frames);
  if (auto r = session.frames_writer.flush(); !r) return std::unexpected(r.error());

  if (auto memory = current_save_memory(machine.bus)) {
    std::string_view bytes(reinterpret_cast<const char*>(memory->data()), memory->size());
    if (auto r = platform::write_new_file_synced((dir / "initial.sav").string(), bytes); !r) {
      return std::unexpected(r.error());
    }
  }
  auto rom_path = absolute_path(rom);
  if (!rom_path) return std::unexpected(rom_path.error());
  std::string info = fmt::format(
      "corvanta-session v1\nrom={}\ninitial_frame={}\ninput=input.gba-input\ninitial_save=initial.sav\n",
      rom_path->string(), machine.bus.frames);
  for (const auto& library : libraries) {
    auto path = absolute_path(library);
    if (!path) return std::unexpected(path.error());
    info += fmt::format("library={}\n", path->string());
  }
  auto info_file = platform::OutputFile::create_new(dir / "info.txt", info);
  if (!info_file) return std::unexpected(info_file.error());
  if (auto r = info_file->close(); !r) return std::unexpected(r.error());
  return session;
}

Result<void> append_session_info(const SessionRecorder& session, std::string_view lines) {
  const auto path = (session.dir / "info.txt").string();
  auto old = platform::read_file(path);
  if (!old) return std::unexpected(old.error());
  std::string text(old->begin(), old->end());
  text += lines;
  return platform::write_file(path, text);
}

Result<void> record_camera_event(SessionRecorder& session, std::uint64_t frame, std::uint8_t mode) {
  return write_through(session.input_writer, fmt::format("# camera {} {}\n", frame, mode));
}

Result<void> record_input_mask(SessionRecorder& session, std::uint64_t frame, std::uint16_t mask) {
  if (session.mask_written && mask == session.last_mask) return {};
  if (auto r = session.input_writer.write(fmt::format("{} {:03x}\n", frame, mask)); !r) return r;
  session.mask_written = true;
  session.last_mask = mask;
  return {};
}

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

Result<void> flush_session_writers(SessionRecorder& session) {
  if (auto r = session.input_writer.flush(); !r) return r;
  if (session.aim_writer) {
    if (auto r = session.aim_writer->flush(); !r) return r;
  }
  return session.frames_writer.flush();
}

}  // namespace

Result<void> record_frame_hashes(SessionRecorder& session, const gba::Machine& machine) {
  const auto& bus = machine.bus;
  auto row = fmt::format("{},{:016x},{:016x}\n", bus.frames, hash_halfwords(bus.framebuffer),
                         hash_samples(bus.audio_buf));
  if (auto r = session.frames_writer.write(row); !r) return r;
  if (bus.frames % 60 == 0) return flush_session_writers(session);
  return {};
}

Result<void> write_session_summary(SessionRecorder& session, std::uint64_t frames, std::uint64_t native_dispatches,
                                   std::uint64_t interpreted_steps) {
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
  s.drop_lifetime_seconds = number_setting<std::uint32_t>(text, "drop_lifetime_seconds=");
  s.drop_lifetime_after_frame = number_setting<std::uint64_t>(text, "drop_lifetime_after_frame=");
  s.preserve_cash = flag_setting(text, "preserve_cash=1");
  s.had_language_pack = flag_setting(text, "language_pack=language-pack.json");
  return s;
}

}  // namespace corvanta
