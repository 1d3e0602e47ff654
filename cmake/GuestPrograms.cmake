# Guest test programs: ARM/Thumb assembly assembled with the arm-none-eabi
# binutils into flat binaries, and cartridge images laid out by cartbuild.

find_program(ARM_AS arm-none-eabi-as REQUIRED)
find_program(ARM_LD arm-none-eabi-ld REQUIRED)
find_program(ARM_OBJCOPY arm-none-eabi-objcopy REQUIRED)

set(CORVANTA_FIXTURE_DIR ${CMAKE_BINARY_DIR}/fixtures)
file(MAKE_DIRECTORY ${CORVANTA_FIXTURE_DIR})
set_property(GLOBAL PROPERTY CORVANTA_FIXTURE_FILES "")

# corvanta_guest_program(NAME n SOURCES a.s... [BASE addr])
# Produces ${CORVANTA_FIXTURE_DIR}/n.bin, linked at BASE (default 0x080000C0,
# the first byte after the cartridge header), and the target guest_n that
# builds it.
function(corvanta_guest_program)
  cmake_parse_arguments(G "" "NAME;BASE" "SOURCES;INCLUDES" ${ARGN})
  if(NOT G_BASE)
    set(G_BASE 0x080000C0)
  endif()
  set(objs "")
  foreach(src IN LISTS G_SOURCES)
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${CORVANTA_FIXTURE_DIR}/${G_NAME}.${stem}.o)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${ARM_AS} -mcpu=arm7tdmi -I ${CMAKE_CURRENT_SOURCE_DIR} -o ${obj} ${CMAKE_CURRENT_SOURCE_DIR}/${src}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${src} ${G_INCLUDES}
      COMMENT "Assembling guest program ${G_NAME}: ${src}"
      VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(elf ${CORVANTA_FIXTURE_DIR}/${G_NAME}.elf)
  set(bin ${CORVANTA_FIXTURE_DIR}/${G_NAME}.bin)
  add_custom_command(
    OUTPUT ${bin}
    BYPRODUCTS ${elf}
    COMMAND ${ARM_LD} -Ttext=${G_BASE} -e 0 -o ${elf} ${objs}
    COMMAND ${ARM_OBJCOPY} -O binary ${elf} ${bin}
    DEPENDS ${objs}
    COMMENT "Linking guest program ${G_NAME}"
    VERBATIM)
  add_custom_target(guest_${G_NAME} DEPENDS ${bin})
  set_property(GLOBAL APPEND PROPERTY CORVANTA_FIXTURE_FILES ${bin})
endfunction()

# corvanta_cartridge(NAME n PROGRAM p [ARGS cartbuild-options...])
# Lays out ${CORVANTA_FIXTURE_DIR}/n.gba from the guest program p.bin.
function(corvanta_cartridge)
  cmake_parse_arguments(C "" "NAME;PROGRAM" "ARGS" ${ARGN})
  set(bin ${CORVANTA_FIXTURE_DIR}/${C_PROGRAM}.bin)
  set(gba ${CORVANTA_FIXTURE_DIR}/${C_NAME}.gba)
  add_custom_command(
    OUTPUT ${gba}
    COMMAND cartbuild --program ${bin} ${C_ARGS} --out ${gba}
    DEPENDS cartbuild ${bin}
    COMMENT "Building cartridge ${C_NAME}.gba"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY CORVANTA_FIXTURE_FILES ${gba})
endfunction()
