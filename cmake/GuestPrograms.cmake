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

# corvanta_generated_file_pairs(DIR dir COUNT count COMMANDS fn SOURCES var OBJECTS var)
# For the COUNT code and data files a generated test cartridge's generator
# writes in DIR (code_NN.c and data_NN.s, NN the two-digit file number):
# appends them to the list SOURCES and their objects to the list OBJECTS,
# and calls fn(NN I ARM) to add the commands that make code_NN.o and
# data_NN.o (I the file's number as a plain integer), ARM true for every
# fifteenth file (ARM code, the rest Thumb).
# fn sees the caller's variables.
function(corvanta_generated_file_pairs)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "DIR;COUNT;COMMANDS;SOURCES;OBJECTS" "")
  set(sources ${${arg_SOURCES}})
  set(objects ${${arg_OBJECTS}})
  math(EXPR last "${arg_COUNT} - 1")
  foreach(i RANGE ${last})
    if(i LESS 10)
      set(n 0${i})
    else()
      set(n ${i})
    endif()
    list(APPEND sources ${arg_DIR}/code_${n}.c ${arg_DIR}/data_${n}.s)
    list(APPEND objects ${arg_DIR}/code_${n}.o ${arg_DIR}/data_${n}.o)
    math(EXPR state "${i} % 15")
    if(state EQUAL 14)
      set(arm TRUE)
    else()
      set(arm FALSE)
    endif()
    cmake_language(CALL ${arg_COMMANDS} ${n} ${i} ${arm})
  endforeach()
  set(${arg_SOURCES} ${sources} PARENT_SCOPE)
  set(${arg_OBJECTS} ${objects} PARENT_SCOPE)
endfunction()
