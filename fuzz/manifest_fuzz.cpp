// The native manifest, and the library paths it names: a path that is
// accepted is relative, made of plain components under native/usa, and
// names a ".dll".
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/runner/launcher.h"

using namespace corvanta;

namespace {

void check_library_path(std::string_view path) {
  auto relative = native_library_relative_path(path);
  if (!relative) {
    FUZZ_CHECK(relative.error().message == "Invalid native library path");
    return;
  }
  FUZZ_CHECK(relative->is_relative());
  FUZZ_CHECK(relative->extension() == ".dll");
  int index = 0;
  for (const auto& part : *relative) {
    const std::string name = part.string();
    FUZZ_CHECK(!name.empty() && name != "." && name != "..");
    FUZZ_CHECK(name.find_first_of("/\\:") == std::string::npos);
    if (index == 0) FUZZ_CHECK(name == "native");
    if (index == 1) FUZZ_CHECK(name == "usa");
    ++index;
  }
  FUZZ_CHECK(index >= 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  check_library_path(text);
  auto manifest = parse_native_manifest(text);
  if (!manifest) return 0;
  FUZZ_CHECK(manifest->format == 1 && !manifest->libraries.empty());
  for (const Library& library : manifest->libraries) check_library_path(library.path);
  return 0;
}
