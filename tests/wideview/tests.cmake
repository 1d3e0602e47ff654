# The wide-view tests re-run guest code on forks through stand-in libraries.
add_dependencies(test_wideview corvanta_native_standins)
