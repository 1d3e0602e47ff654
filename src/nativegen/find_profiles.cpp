// Audit CSVs as a way of finding code: every row's key with the first code
// bytes of its row (2 for a Thumb key, 4 for an ARM one) is an instruction;
// a cartridge key only with the image's bytes.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "src/common/text.h"
#include "src/common/uint_parse.h"
#include "src/nativegen/find_code.h"
#include "src/platform/files.h"

namespace corvanta::nativegen {

namespace {

constexpr std::string_view kAuditHeader = "reason,key,steps,first_frame,last_frame,bytes32";
constexpr std::array<std::string_view, 4> kReasons = {"dispatch", "guard", "halt_wake", "internal"};

Error row_error(const std::filesystem::path& path, std::size_t line, std::string_view what) {
  return platform::cannot_read(Error{fmt::format("line {}: {}", line, what)}, path);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One row: its key and opcode, or nothing when its bytes are too few for an
// instruction (code at the very end of a memory).
Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>> parse_row(std::string_view row) {
  std::array<std::string_view, 6> fields;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t comma = row.find(',', start);
    if (count == fields.size()) return fail("expected 6 fields");
    fields[count++] = row.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (count != fields.size()) return fail("expected 6 fields");
  if (std::find(kReasons.begin(), kReasons.end(), fields[0]) == kReasons.end())
    return fail("unknown reason \"{}\"", fields[0]);
  if (fields[1].size() != 8 || std::any_of(fields[1].begin(), fields[1].end(), [](char c) { return hex_digit(c) < 0; }))
    return fail("the key \"{}\" is not 8 lower-case hexadecimal digits", fields[1]);
  const std::uint32_t key = *parse_unsigned<std::uint32_t>(fields[1], 16);
  for (std::size_t i = 2; i < 5; ++i) {
    if (auto n = parse_unsigned<std::uint64_t>(fields[i]); !n || fields[i].starts_with('+'))
      return fail("\"{}\" is not a decimal count", fields[i]);
  }
  const std::string_view hex = fields[5];
  if (hex.size() % 2 != 0 || hex.size() > 64 ||
      std::any_of(hex.begin(), hex.end(), [](char c) { return hex_digit(c) < 0; }))
    return fail("the code bytes \"{}\" are not up to 32 bytes in lower-case hexadecimal", hex);
  const std::size_t size = key_is_thumb(key) ? 2 : 4;
  if (hex.size() < 2 * size) return std::optional<std::pair<std::uint32_t, std::uint32_t>>{};
  std::uint32_t opcode = 0;
  for (std::size_t i = 0; i < size; ++i)
    opcode |= static_cast<std::uint32_t>(hex_digit(hex[2 * i]) * 16 + hex_digit(hex[2 * i + 1])) << (8 * i);
  return std::optional{std::pair{key, opcode}};
}

// Adds one audit CSV's rows. A CSV found in a folder search that does not
// begin with the audit header is another kind of file (a recorded session
// keeps camera-events.csv beside its fallbacks.csv): it is passed over, and
// the result is false.
// Whether a cartridge key's code bytes are the image's (keys elsewhere
// hold code that may change, and are guarded).
bool image_holds(std::span<const std::uint8_t> image, std::uint32_t key, std::uint32_t opcode) {
  const std::uint32_t address = key_address(key);
  if (address < 0x08000000 || address >= 0x0E000000) return true;
  const std::size_t size = key_is_thumb(key) ? 2 : 4;
  const std::size_t offset = address & 0x01FFFFFFu;
  if (offset + size > image.size()) return false;
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, image.data() + offset, size);
  return bytes == opcode;
}

Result<bool> add_profile_file(const std::filesystem::path& path, std::span<const std::uint8_t> image, CodeSet& code,
                              bool found_in_folder) {
  auto text = platform::read_text_file(path);
  if (!text) return std::unexpected(platform::cannot_read(text.error(), path));
  if (found_in_folder && !std::string_view(*text).starts_with(fmt::format("{}\n", kAuditHeader))) return false;
  std::string_view rest = *text;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
  for (std::size_t line = 1; !rest.empty(); ++line) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::unexpected(row_error(path, line, "the line does not end"));
    const std::string_view row = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line == 1) {
      if (row != kAuditHeader) return std::unexpected(row_error(path, line, fmt::format("expected the header \"{}\"", kAuditHeader)));
      continue;
    }
    auto parsed = parse_row(row);
    if (!parsed) return std::unexpected(row_error(path, line, parsed.error().message));
    if (*parsed) found.push_back(**parsed);
  }
  if (text->empty()) return std::unexpected(row_error(path, 1, fmt::format("expected the header \"{}\"", kAuditHeader)));
  for (const auto& [key, opcode] : found) {
    if (image_holds(image, key, opcode)) {
      code.add(key, opcode, Way::Profile);
    } else {
      code.notes.push_back(fmt::format("Skipped {} at {:08x}: its bytes differ from the cartridge's",
                                       utf8_lossy(path.native()), key));
    }
  }
  return true;
}

// The audit CSVs below a folder, in name order.
Result<void> collect_csv_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out) {
  auto entries = platform::list_directory(folder);
  if (!entries) return std::unexpected(platform::cannot_read(entries.error(), folder));
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const platform::DirEntry& e : *entries) {
    if (e.type == platform::EntryType::Directory) {
      if (auto w = collect_csv_files(e.path, out); !w) return w;
    } else if (e.type == platform::EntryType::File && e.path.extension() == ".csv") {
      out.push_back(e.path);
    }
  }
  return {};
}

}  // namespace

Result<void> add_profiles(std::span<const std::filesystem::path> paths, std::span<const std::uint8_t> image,
                          CodeSet& code) {
  for (const std::filesystem::path& path : paths) {
    auto meta = platform::metadata(path);
    if (!meta) return std::unexpected(platform::cannot_read(meta.error(), path));
    if (meta->type != platform::EntryType::Directory) {
      if (auto w = add_profile_file(path, image, code, false); !w) return std::unexpected(w.error());
      continue;
    }
    std::vector<std::filesystem::path> files;
    if (auto w = collect_csv_files(path, files); !w) return w;
    bool taken = false;
    for (const auto& file : files) {
      auto w = add_profile_file(file, image, code, true);
      if (!w) return std::unexpected(w.error());
      taken = taken || *w;
    }
    if (!taken) return std::unexpected(platform::cannot_read(Error{"no audit CSV files in the folder"}, path));
  }
  return {};
}

}  // namespace corvanta::nativegen
