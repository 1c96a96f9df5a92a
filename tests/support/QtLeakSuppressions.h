#pragma once
// For test programs that show Qt menus or tray items: Qt 6.4 keeps, for the life of the
// process, fontconfig's fallback patterns for text its font lacks (the menu's pictographs)
// and the meta-objects Qt D-Bus builds for remote interfaces (a tray host). LeakSanitizer
// reports them at exit; they are the library's, not ours. Include in one file per program.
// The full unwinder lets the suppressions see Qt's frames past the libraries' own.

extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

extern "C" const char* __lsan_default_suppressions() {
    return "leak:QFontEngineMultiFontConfig::getMatchPatternForFallback\n"
           "leak:QDBusMetaObject::createMetaObject\n";
}
