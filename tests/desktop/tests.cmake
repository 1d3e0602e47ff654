# The real window: the demo installation played through the launcher under
# Xvfb, plain and with the cheat panel open; the screenshots stay in the
# build folder as test artifacts.
add_test(NAME RealWindow.DemoThroughTheLauncher
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/window_screenshot.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_BINARY_DIR}/artifacts/real-window.png)
set_tests_properties(RealWindow.DemoThroughTheLauncher PROPERTIES TIMEOUT 180)
add_test(NAME RealWindow.CheatPanel
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/window_screenshot.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_BINARY_DIR}/artifacts/cheat-panel.png cheat-panel)
set_tests_properties(RealWindow.CheatPanel PROPERTIES TIMEOUT 180)
