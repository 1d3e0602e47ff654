# The runner tests load the stand-in native libraries.
add_dependencies(test_runner corvanta_native_standins)
target_compile_definitions(test_runner PRIVATE CORVANTA_NATIVE_DIR="${CORVANTA_NATIVE_DIR}")
# scripts/play.sh runs this build tree's program and corvanta-native.
add_dependencies(test_runner corvanta-native)

# The main command with a player's cartridge, end to end: the profile built
# by corvanta-native from the raw image, the installation laid out and played
# through its launcher without a picture (SDL's dummy drivers), the profile
# reused, built again with a recorded session's fallbacks, and reused after
# corvanta-native alone built it.
add_test(NAME Play.PlayersCartridgeEndToEnd
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/runner/play_cartridge_test.sh ${CMAKE_BINARY_DIR})
# Among the longest tests: it starts first (COST), not last.
set_tests_properties(Play.PlayersCartridgeEndToEnd PROPERTIES TIMEOUT 1800 COST 100)

# What the main command refuses before it builds anything (no display, a
# display that does not answer) and before the long builds (options
# corvanta-native refuses, options for ordinary blocks), and JOBS in the
# demo profile's build.
add_dependencies(test_runner corvanta-native-check)
add_test(NAME Play.ChecksBeforeBuilding
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/runner/play_checks_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(Play.ChecksBeforeBuilding PROPERTIES TIMEOUT 600 COST 50)

# The native-resume test builds ordinary blocks with the profile builder.
target_link_libraries(test_runner PRIVATE corvanta_nativegen)
