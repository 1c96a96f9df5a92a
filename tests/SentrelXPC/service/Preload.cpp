// A library for the tests to preload into a signed client; it does nothing.
extern "C" int sentrel_test_preload_marker() {
    return 42;
}
