# Writes OUT, a C++ source defining the text of the headers that generated
# native sources include, so the program carries them: ABI (the native
# interface) and RUNTIME (the block runtime's headers, separated by commas,
# block_runtime.h and the parts it includes), each by its file name.
string(REPLACE "," ";" runtime_headers "${RUNTIME}")
set(delimiter "embedded_text")
set(entries "")
foreach(header IN ITEMS ${ABI} ${runtime_headers})
  file(READ ${header} text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "an embedded header contains the raw-string delimiter: ${header}")
  endif()
  get_filename_component(name ${header} NAME)
  string(APPEND entries "    {\"${name}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()
file(WRITE ${OUT}.tmp
  "// Generated from the headers generated native code includes; do not edit.\n"
  "#include \"src/nativegen/embedded_headers.h\"\n\n"
  "namespace corvanta::nativegen {\n\n"
  "namespace {\n\n"
  "constexpr EmbeddedHeader kEmbeddedHeaders[] = {\n${entries}};\n\n"
  "}  // namespace\n\n"
  "std::span<const EmbeddedHeader> embedded_headers() { return kEmbeddedHeaders; }\n\n"
  "}  // namespace corvanta::nativegen\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
