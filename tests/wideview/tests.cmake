# The scene-replay fixture and the wide-view fork tests run guest programs
# through their one-instruction stand-ins.
add_dependencies(test_wideview corvanta_native_standins)
target_compile_definitions(test_wideview PRIVATE CORVANTA_NATIVE_DIR="${CORVANTA_NATIVE_DIR}")
