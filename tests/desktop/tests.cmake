# A real-window test: a script that plays in a window on a virtual X display
# and keeps its screenshot in the build folder as a test artifact.
# corvanta_real_window_test(NAME SCRIPT PICTURE TIMEOUT [ARGS...])
# The tests share one lock, so they never run beside each other and compete
# for the processors while they wait on the screen. Each of a script's waits
# fails after 60 s; TIMEOUT leaves room for all of them (up to five: the
# window, the first frame, two pictures and the end of the game) and for the
# headless capture run and picture checks of a sanitizer build on a busy
# machine: 600 s. They start before the tests of the programs (COST): one
# after another they take minutes, which at the end of the suite would run
# beside nothing else.
function(corvanta_real_window_test name script picture timeout)
  add_test(NAME RealWindow.${name}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/${script} ${CMAKE_BINARY_DIR}
                   ${CMAKE_BINARY_DIR}/artifacts/${picture} ${ARGN})
  set_tests_properties(RealWindow.${name} PROPERTIES TIMEOUT ${timeout} RESOURCE_LOCK corvanta_real_window
                                                     COST 100)
endfunction()

# The demo installation played through the launcher as a player does: the
# title, the wide view of play, the pause and options menus, mouse aim with
# the Aim button held, the radar's HUD size set to 50 %, a replay
# recorded and played back (with its line on screen), a pause (with its
# line), a save and a clean end (each of its waits may take 180 s; together
# they take far less).
corvanta_real_window_test(DemoThroughTheLauncher demo_window.sh demo-wide-view.png 900)
# The demo's title with the cheat panel and with the replays list open.
corvanta_real_window_test(CheatPanel window_screenshot.sh cheat-panel.png 600 cheat-panel)
corvanta_real_window_test(ReplaysList window_screenshot.sh replays-list.png 600 replays-list)

# The synthetic game with its pause-menu guest, Escape pressed: the rebuilt
# pause menu, and the options menu opened from its "Enhanced Options" row.
corvanta_real_window_test(PauseMenu pause_menu_screenshot.sh pause-menu.png 600)
corvanta_real_window_test(OptionsMenu pause_menu_screenshot.sh options-menu.png 600 options-menu)

# The scene guest program with the camera preview: the wide view.
corvanta_real_window_test(WideView wide_window_screenshot.sh wide-window.png 600)

# The real-window helpers' reports when a game ends early or a wait runs out,
# with stand-in games.
add_test(NAME ScreenshotHelpers.FailureReports
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/desktop/screenshot_helpers_test.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_BINARY_DIR}/artifacts/helpers-last-wait.png)
set_tests_properties(ScreenshotHelpers.FailureReports PROPERTIES TIMEOUT 300 COST 50)
