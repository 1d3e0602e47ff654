# cmake -DBUILD_DIR=... -DNINJA=... -P check_shared_folders.cmake
# Runs after every other test: fails, naming them, when tests left files in
# the build tree's shared folders. The fixture folder may hold only what the
# build makes (the outputs Ninja knows); the test programs' folder, also the
# tests' working directory, gets none of the files the game process keeps
# beside its executable or in its working directory.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NINJA} -C ${BUILD_DIR} -t targets all
                OUTPUT_VARIABLE targets RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Cannot list the build's outputs (ninja -t targets: ${status})")
endif()
# "fixtures/demo.gba: CUSTOM_COMMAND" lines, relative to the build folder.
string(REGEX MATCHALL "(^|\n)fixtures/[^:\n]+" built "${targets}")
list(TRANSFORM built STRIP)
if(NOT built)
  message(FATAL_ERROR "The build lists no fixture outputs; nothing to check against")
endif()

set(left "")
file(GLOB_RECURSE found LIST_DIRECTORIES true RELATIVE ${BUILD_DIR} ${BUILD_DIR}/fixtures/*)
foreach(path IN LISTS found)
  if(path IN_LIST built)
    continue()
  endif()
  # A folder is the build's when one of its outputs lies in it.
  set(holds_output FALSE)
  if(IS_DIRECTORY ${BUILD_DIR}/${path})
    foreach(output IN LISTS built)
      string(FIND "${output}" "${path}/" at)
      if(at EQUAL 0)
        set(holds_output TRUE)
        break()
      endif()
    endforeach()
  endif()
  if(NOT holds_output)
    list(APPEND left ${path})
  endif()
endforeach()

file(GLOB beside_tests LIST_DIRECTORIES true RELATIVE ${BUILD_DIR}
     ${BUILD_DIR}/tests/languages ${BUILD_DIR}/tests/replays ${BUILD_DIR}/tests/*.cfg
     ${BUILD_DIR}/tests/*.sav ${BUILD_DIR}/tests/*.lock ${BUILD_DIR}/tests/*.options-backup)
list(APPEND left ${beside_tests})

if(left)
  list(JOIN left "\n  " names)
  message(FATAL_ERROR "Tests left these files in the build tree's shared folders (remove them; a test keeps "
                      "what it writes in its own scratch folder):\n  ${names}")
endif()
message(STATUS "The shared folders hold only what the build made (${BUILD_DIR})")
