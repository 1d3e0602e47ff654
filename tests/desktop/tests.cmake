# The real window: the demo installation played through the launcher under
# Xvfb, plain, with the cheat panel and with the replays list open; the
# screenshots stay in the build folder as test artifacts.
add_test(NAME RealWindow.DemoThroughTheLauncher
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/window_screenshot.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_BINARY_DIR}/artifacts/real-window.png)
set_tests_properties(RealWindow.DemoThroughTheLauncher PROPERTIES TIMEOUT 180)
add_test(NAME RealWindow.CheatPanel
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/window_screenshot.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_BINARY_DIR}/artifacts/cheat-panel.png cheat-panel)
set_tests_properties(RealWindow.CheatPanel PROPERTIES TIMEOUT 180)
add_test(NAME RealWindow.ReplaysList
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/window_screenshot.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_BINARY_DIR}/artifacts/replays-list.png replays-list)
set_tests_properties(RealWindow.ReplaysList PROPERTIES TIMEOUT 180)

# The wide view in a real window: the scene guest program with the camera
# preview; its screenshot is kept beside the first.
add_test(NAME RealWindow.WideView
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/wide_window_screenshot.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_BINARY_DIR}/artifacts/wide-window.png)
set_tests_properties(RealWindow.WideView PROPERTIES TIMEOUT 180)
