# The native-host tests load the stand-in native libraries.
add_dependencies(test_native corvanta_native_standins)
target_compile_definitions(test_native PRIVATE CORVANTA_NATIVE_DIR="${CORVANTA_NATIVE_DIR}")
