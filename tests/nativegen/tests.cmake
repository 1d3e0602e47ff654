# The generator's tests build and load a native library of their own; the
# command's tests run corvanta-native as a real process.
target_link_libraries(test_nativegen PRIVATE corvanta_nativegen)
add_dependencies(test_nativegen corvanta-native)
target_compile_definitions(test_nativegen PRIVATE CORVANTA_NATIVE_EXE="$<TARGET_FILE:corvanta-native>"
                           CORVANTA_EXE="$<TARGET_FILE:corvanta>")
