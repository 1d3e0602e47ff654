/* A tiny shared library for the dynamic-library tests. */
int corvanta_test_plugin_value(void) { return 42; }
