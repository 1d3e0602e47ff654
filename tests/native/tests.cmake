# The native-host tests load the stand-in native libraries.
add_dependencies(test_native corvanta_native_standins)
target_compile_definitions(test_native PRIVATE CORVANTA_NATIVE_DIR="${CORVANTA_NATIVE_DIR}")

# The game-shaped program's small size on its stand-in library, where the
# era's compiler built it (tests/fixtures/game_shaped.cmake).
if(TARGET game_shaped_small_one_instruction)
  add_test(NAME GameShaped.OneInstructionMatchesInterp
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/native/game_shaped_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(GameShaped.OneInstructionMatchesInterp PROPERTIES TIMEOUT 300)
endif()
