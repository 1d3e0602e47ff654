# The real window: the demo installation played through the launcher under
# Xvfb; the screenshot stays in the build folder as a test artifact.
add_test(NAME RealWindow.DemoThroughTheLauncher
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/window_screenshot.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_BINARY_DIR}/artifacts/real-window.png)
set_tests_properties(RealWindow.DemoThroughTheLauncher PROPERTIES TIMEOUT 180)
