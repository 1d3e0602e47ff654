# The generator's tests build and load a native library of their own.
target_link_libraries(test_nativegen PRIVATE corvanta_nativegen)
