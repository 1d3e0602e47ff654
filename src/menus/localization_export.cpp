// The English export: languages/en.json with every text ID and menu ID of
// the verified image, created or extended.
#include "src/menus/localization_parts.h"

#include <fmt/format.h>

#include "src/common/json.h"
#include "src/common/sha256.h"
#include "src/common/text.h"
#include "src/menus/menu_text.h"
#include "src/platform/files.h"
#include "src/platform/process_info.h"
#include "src/session/rom_identity.h"

namespace corvanta {

using namespace localization_parts;

namespace {

// An existing en.json this program may add to.
bool accepted_export(const json::Value& doc) {
  if (!doc.is_object()) return false;
  const json::Value* version = doc.find("version");
  const json::Value* language = doc.find("language");
  const json::Value* entries = doc.find("entries");
  // The version number is compared by its text, so a number whose text is anything but exactly 2
  // is refused.
  return version && version->is_number() && version->text == "2" && language && language->is_string() &&
         language->text == "en" && entries && entries->is_object();
}

// Cartridge bytes as ISO 8859-1 characters.
std::string latin1_text(std::string_view bytes) {
  std::string out;
  // Each byte is taken as a code point, so 0xE9 becomes U+00E9 and is stored as the two bytes C3
  // A9. The unsigned loop variable keeps bytes above 0x7F from turning negative.
  for (unsigned char b : bytes) append_utf8(out, b);
  return out;
}

}  // namespace

Result<std::optional<std::filesystem::path>> export_english_pack(const std::filesystem::path& languages,
                                                                 std::span<const std::uint8_t> image) {
  const std::filesystem::path target = languages / "en.json";
  auto before = platform::read_file(target);
  // Any read failure counts as "no file" here; the second read before the rename tells a missing
  // file from an unreadable one, so the latter is not replaced.
  const bool existed = before.has_value();
  json::Value doc = json::Value::object();
  if (existed) {
    auto parsed = json::parse(json::skip_utf8_bom(
        std::string_view(reinterpret_cast<const char*>(before->data()), before->size())));
    // A file that does not parse or is not an English version 2 pack is left alone without an
    // error, even before the image is checked.
    if (!parsed || !accepted_export(*parsed)) return std::optional<std::filesystem::path>{};
    doc = std::move(*parsed);
  } else {
    doc.set("version", json::Value::from_u64(2));
    doc.set("language", json::Value::from_string("en"));
    doc.set("name", json::Value::from_string("English (editable)"));
    doc.set("alphabet", json::Value::from_string(""));
    doc.set("entries", json::Value::object());
  }
  if (sha256_hex(image) != expected_rom_sha256()) return fail("English export requires the verified USA ROM");
  const TextTable table = scan_text_table(image);
  if (table.size() != kSupportedTextIdCount) return fail("USA language table structure differs");

  std::size_t added = 0;
  // The lookup cannot give null: accepted_export required an entries object, and a new document
  // was just given one.
  json::Value& entries = *doc.find("entries");
  for (const auto& [id, slots] : table) {
    // IDs already present keep their text, so edits made in the file survive.
    if (entries.find(id) != nullptr) continue;
    // Slot 0 belongs to language 0; a pointer that designates no string gives an empty entry
    // instead of failing the export.
    entries.set(id, json::Value::from_string(latin1_text(rom_string_at(image, read32(image, slots[0])).value_or(""))));
    ++added;
  }
  if (doc.find("menu") == nullptr) doc.set("menu", json::Value::object());
  if (json::Value* menu = doc.find("menu"); menu->is_object()) {
    for (const auto& [id, english] : menu_catalog()) {
      if (menu->find(id) != nullptr) continue;
      menu->set(id, json::Value::from_string(english));
      ++added;
    }
  }
  if (existed && added == 0) return std::optional<std::filesystem::path>{};

  const std::string text = json::to_pretty_file_text(doc);
  // The finished text must load as a pack before anything is written, so a bad entry in an
  // existing file ends in an error with the disk untouched.
  if (auto check = load_language_pack(std::vector<std::uint8_t>(text.begin(), text.end()), image); !check) {
    return std::unexpected(check.error());
  }
  if (auto made = platform::create_directory_tree(languages); !made) return std::unexpected(made.error());
  // Written beside the target and renamed over it, so en.json is never seen
  // half-written.
  const std::filesystem::path temporary = languages / fmt::format(".en-additions-{}.tmp", platform::process_id());
  if (auto written = platform::write_new_file_synced(temporary, text); !written) {
    // A temporary file of that name is never overwritten; the export gives up quietly.
    if (written.error().kind == ErrorKind::AlreadyExists) return std::optional<std::filesystem::path>{};
    return std::unexpected(written.error());
  }
  auto again = platform::read_file(target);
  // An existing file must still hold the same bytes, and a new one must still be absent.
  const bool unchanged = existed ? (again && *again == *before) : !again && platform::is_not_found(again.error());
  if (!unchanged) {
    if (auto removed = platform::remove_file(temporary); !removed) return std::unexpected(removed.error());
    // If en.json appeared meanwhile, that file wins and this is no error.
    if (!existed) return std::optional<std::filesystem::path>{};
    return fail("English pack changed while adding new IDs; retry next startup");
  }
  if (auto renamed = platform::rename_file(temporary, target); !renamed) return std::unexpected(renamed.error());
  return std::optional<std::filesystem::path>(target);
}

}  // namespace corvanta
