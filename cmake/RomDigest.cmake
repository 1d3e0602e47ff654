# The expected cartridge digest. A release build names it in
# CORVANTA_ROM_SHA256; a development build (empty string) takes the digest of
# the demo cartridge the build assembles, and only such a build honours the
# CORVANTA_TEST_ROM_SHA256 override.

if(NOT CORVANTA_ROM_SHA256 STREQUAL "")
  if(NOT CORVANTA_ROM_SHA256 MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "CORVANTA_ROM_SHA256 must be 64 lower-case hexadecimal digits")
  endif()
  string(LENGTH "${CORVANTA_ROM_SHA256}" _digest_len)
  if(NOT _digest_len EQUAL 64)
    message(FATAL_ERROR "CORVANTA_ROM_SHA256 must be 64 lower-case hexadecimal digits")
  endif()
endif()

set(CORVANTA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${CORVANTA_GENERATED_DIR}/generated)

function(corvanta_rom_digest_header)
  set(header ${CORVANTA_GENERATED_DIR}/generated/rom_digest.h)
  if(CORVANTA_ROM_SHA256 STREQUAL "")
    set(demo ${CORVANTA_FIXTURE_DIR}/demo.gba)
    add_custom_command(
      OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -DROM=${demo} -DOUT=${header} -DTEST_OVERRIDE=1
              -P ${CMAKE_SOURCE_DIR}/cmake/WriteRomDigest.cmake
      DEPENDS ${demo} ${CMAKE_SOURCE_DIR}/cmake/WriteRomDigest.cmake
      COMMENT "Writing the demo cartridge digest"
      VERBATIM)
  else()
    add_custom_command(
      OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -DDIGEST=${CORVANTA_ROM_SHA256} -DOUT=${header} -DTEST_OVERRIDE=0
              -P ${CMAKE_SOURCE_DIR}/cmake/WriteRomDigest.cmake
      DEPENDS ${CMAKE_SOURCE_DIR}/cmake/WriteRomDigest.cmake
      VERBATIM)
  endif()
  add_custom_target(rom_digest_header DEPENDS ${header})
  if(CORVANTA_ROM_SHA256 STREQUAL "")
    add_dependencies(rom_digest_header demo_cartridge)
  endif()
endfunction()
