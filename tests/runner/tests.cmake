# The runner tests load the stand-in native libraries.
add_dependencies(test_runner corvanta_native_standins)
target_compile_definitions(test_runner PRIVATE CORVANTA_NATIVE_DIR="${CORVANTA_NATIVE_DIR}")
# scripts/play.sh runs this build tree's program and corvanta-native.
add_dependencies(test_runner corvanta-native)

# The main command with a player's cartridge, end to end: the profile built
# by corvanta-native from the raw image, the installation laid out and played
# on a virtual display (screenshots in artifacts/play), the profile reused by
# a second run and built again with a recorded session's fallbacks. It plays
# in a real window, so it holds the real-window tests' lock.
add_test(NAME Play.PlayersCartridgeEndToEnd
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/runner/play_cartridge_test.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_BINARY_DIR}/artifacts/play)
set_tests_properties(Play.PlayersCartridgeEndToEnd PROPERTIES TIMEOUT 1800 RESOURCE_LOCK corvanta_real_window)

# The native-resume test builds ordinary blocks with the profile builder.
target_link_libraries(test_runner PRIVATE corvanta_nativegen)
