# The command's tests run corvanta-native as a real process.
if(TARGET test_nativegen)
  add_dependencies(test_nativegen corvanta-native)
  target_compile_definitions(test_nativegen PRIVATE CORVANTA_NATIVE_EXE="$<TARGET_FILE:corvanta-native>"
                             CORVANTA_EXE="$<TARGET_FILE:corvanta>")
endif()
