// SPDX-License-Identifier: MIT
// Built into the sanitizer builds alone: x265 (which libheif's HEIC encoder is) keeps one block of
// its own for the process and drops the pointer to it, which LeakSanitizer would call a leak at
// every exit. The runtime looks the list up in the dynamic symbol table, hence the visibility.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

// Without the count of what was suppressed on standard error, which the tests read.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
    return "print_suppressions=0";
}
