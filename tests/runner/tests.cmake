# The runner tests load the stand-in native libraries.
add_dependencies(test_runner corvanta_native_standins)
target_compile_definitions(test_runner PRIVATE CORVANTA_NATIVE_DIR="${CORVANTA_NATIVE_DIR}")
