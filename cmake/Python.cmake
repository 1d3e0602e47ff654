# The interpreter of the fixture generators, found on PATH and not run while
# configuring: FindPython runs it about ten times to learn its version, and
# through a version manager's shim each run took seconds (27 s of a 42 s
# configure on a loaded machine). Any Python 3 runs the generators.
include_guard(GLOBAL)
find_program(Python3_EXECUTABLE NAMES python3)
