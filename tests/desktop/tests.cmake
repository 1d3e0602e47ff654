# The real-window tests: a script plays a guest in a real window under Xvfb
# and keeps its screenshot in the build folder as a test artifact.
# corvanta_real_window_test(NAME SCRIPT PICTURE TIMEOUT [ARGS...])
function(corvanta_real_window_test name script picture timeout)
  add_test(NAME RealWindow.${name}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/${script} ${CMAKE_BINARY_DIR}
                   ${CMAKE_BINARY_DIR}/artifacts/${picture} ${ARGN})
  set_tests_properties(RealWindow.${name} PROPERTIES TIMEOUT ${timeout})
endfunction()

# The demo installation played through the launcher, plain, with the cheat
# panel and with the replays list open.
corvanta_real_window_test(DemoThroughTheLauncher window_screenshot.sh real-window.png 180)
corvanta_real_window_test(CheatPanel window_screenshot.sh cheat-panel.png 180 cheat-panel)
corvanta_real_window_test(ReplaysList window_screenshot.sh replays-list.png 180 replays-list)

# The synthetic game with its pause-menu guest, Escape pressed: the rebuilt
# pause menu, and the options menu opened from its "Enhanced Options" row.
corvanta_real_window_test(PauseMenu pause_menu_screenshot.sh pause-menu.png 120)
corvanta_real_window_test(OptionsMenu pause_menu_screenshot.sh options-menu.png 120 options-menu)

# The scene guest program with the camera preview: the wide view.
corvanta_real_window_test(WideView wide_window_screenshot.sh wide-window.png 180)
