# The scene-replay fixture runs the scene program through its one-instruction stand-in.
add_dependencies(test_wideview corvanta_native_standins)
target_compile_definitions(test_wideview PRIVATE CORVANTA_NATIVE_DIR="${CORVANTA_NATIVE_DIR}")
