# A loadable library for the dynamic-library tests.
add_library(corvanta_test_plugin MODULE ${CMAKE_CURRENT_LIST_DIR}/test_plugin.c)
set_target_properties(corvanta_test_plugin PROPERTIES PREFIX "")
add_dependencies(test_platform corvanta_test_plugin)
target_compile_definitions(test_platform PRIVATE
  CORVANTA_TEST_PLUGIN="$<TARGET_FILE:corvanta_test_plugin>")
