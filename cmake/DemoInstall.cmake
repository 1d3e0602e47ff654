# Lays out a demo installation folder:
#   cmake -DOUT=dir -DEXE=corvanta -DROM=demo.gba -DLIBS="a.dll;b.dll"
#         -DDIGEST_HEADER=rom_digest.h -P DemoInstall.cmake
# The folder holds the executable, roms/ with the demo cartridge and
# native/usa/ with the libraries and a manifest naming their digests and the
# build's expected cartridge digest.
file(READ ${DIGEST_HEADER} header)
string(REGEX MATCH "CORVANTA_EXPECTED_ROM_SHA256 \"([0-9a-f]+)\"" _ "${header}")
set(expected "${CMAKE_MATCH_1}")
if(NOT expected)
  message(FATAL_ERROR "No expected cartridge digest in ${DIGEST_HEADER}")
endif()

file(MAKE_DIRECTORY ${OUT}/roms ${OUT}/native/usa)
file(COPY_FILE ${EXE} ${OUT}/corvanta ONLY_IF_DIFFERENT)
file(COPY_FILE ${ROM} ${OUT}/roms/demo.gba ONLY_IF_DIFFERENT)

set(entries "")
foreach(lib IN LISTS LIBS)
  get_filename_component(name ${lib} NAME)
  file(COPY_FILE ${lib} ${OUT}/native/usa/${name} ONLY_IF_DIFFERENT)
  file(SHA256 ${lib} digest)
  list(APPEND entries "    {\"path\": \"native/usa/${name}\", \"sha256\": \"${digest}\"}")
endforeach()
list(JOIN entries ",\n" libraries)
file(WRITE ${OUT}/native/usa/manifest.json
     "{\n  \"format\": 1,\n  \"rom_sha256\": \"${expected}\",\n  \"libraries\": [\n${libraries}\n  ]\n}\n")
