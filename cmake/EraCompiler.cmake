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
find_package(Python3 COMPONENTS Interpreter)
if(EXISTS ${era_cc}/bin/agbcc AND EXISTS ${era_cc}/bin/agbcc_arm AND EXISTS ${era_cc}/lib/libgcc.a
   AND ARM_CPP AND Python3_Interpreter_FOUND)
  set(era_cc_found TRUE)
else()
  set(era_cc_found FALSE)
endif()
set(era_compile ${PROJECT_SOURCE_DIR}/tests/fixtures/large_cartridge/era_cc.sh)
