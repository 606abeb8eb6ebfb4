// Linked into each test program that draws with Qt's xcb platform: that
// platform connects through libxkbcommon-x11, whose strndup read the
// sanitizer's strict string checks flag; the suppressions file names that
// library alone.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "suppressions=" MORVANE_ASAN_SUPP;
}
