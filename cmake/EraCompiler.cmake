# The era's C compiler, a test tool kept outside the project, for the test
# cartridges built from generated C as the handheld's games were built:
# CORVANTA_ERA_CC (a cache variable, else the environment variable of that
# name) names its folder, by default ../shared/tools/era-cc beside the source
# tree. Sets era_cc to the folder, and era_cc_found when it holds the
# compilers and libgcc and the cross preprocessor and Python are at hand.
include_guard(DIRECTORY)
set(CORVANTA_ERA_CC "" CACHE PATH "Folder of the era's C compiler (bin/agbcc); empty: \$CORVANTA_ERA_CC or ../shared/tools/era-cc")
if(CORVANTA_ERA_CC)
  set(era_cc ${CORVANTA_ERA_CC})
elseif(DEFINED ENV{CORVANTA_ERA_CC})
  set(era_cc $ENV{CORVANTA_ERA_CC})
else()
  get_filename_component(era_cc ${PROJECT_SOURCE_DIR}/../shared/tools/era-cc ABSOLUTE)
endif()
find_program(ARM_CPP arm-none-eabi-cpp)
include(${CMAKE_CURRENT_LIST_DIR}/Python.cmake)
if(EXISTS ${era_cc}/bin/agbcc AND EXISTS ${era_cc}/bin/agbcc_arm AND EXISTS ${era_cc}/lib/libgcc.a
   AND ARM_CPP AND Python3_EXECUTABLE)
  set(era_cc_found TRUE)
else()
  set(era_cc_found FALSE)
endif()
set(era_compile ${PROJECT_SOURCE_DIR}/tests/fixtures/large_cartridge/era_cc.sh)

# era_cc_skip_target(NAME): without the compiler, the target NAME only says so.
function(era_cc_skip_target name)
  add_custom_target(${name}
    COMMAND ${CMAKE_COMMAND} -E echo "${name} skipped: no era C compiler at ${era_cc} (set CORVANTA_ERA_CC to its folder) or no arm-none-eabi-cpp"
    VERBATIM)
endfunction()

# For corvanta_generated_file_pairs: the commands that make code_NN.o (the
# era's compiler, ARM or Thumb) and data_NN.o in the caller's era_dir.
function(era_file_commands n i arm)
  if(arm)
    set(compiler agbcc_arm)
  else()
    set(compiler agbcc)
  endif()
  add_custom_command(OUTPUT ${era_dir}/code_${n}.o
    COMMAND ${era_compile} ${era_cc} ${compiler} ${era_dir}/code_${n}.c ${era_dir}/code_${n}.o
    DEPENDS ${era_dir}/code_${n}.c ${era_dir}/game.h ${era_compile} VERBATIM)
  add_custom_command(OUTPUT ${era_dir}/data_${n}.o
    COMMAND ${ARM_AS} -mcpu=arm7tdmi ${era_dir}/data_${n}.s -o ${era_dir}/data_${n}.o
    DEPENDS ${era_dir}/data_${n}.s VERBATIM)
endfunction()
