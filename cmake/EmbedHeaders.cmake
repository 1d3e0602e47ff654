# Writes OUT, a C++ source defining the text of the headers that generated
# native sources include, so the program carries them: ABI (the native
# interface) and RUNTIME (the block runtime).
file(READ ${ABI} abi_text)
file(READ ${RUNTIME} runtime_text)
set(delimiter "embedded_text")
foreach(text IN ITEMS "${abi_text}" "${runtime_text}")
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "an embedded header contains the raw-string delimiter")
  endif()
endforeach()
file(WRITE ${OUT}.tmp
  "// Generated from the headers generated native code includes; do not edit.\n"
  "#include \"src/nativegen/embedded_headers.h\"\n\n"
  "namespace corvanta::nativegen {\n\n"
  "const std::string_view kNativeAbiHeaderText = R\"${delimiter}(${abi_text})${delimiter}\";\n\n"
  "const std::string_view kBlockRuntimeHeaderText = R\"${delimiter}(${runtime_text})${delimiter}\";\n\n"
  "}  // namespace corvanta::nativegen\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
