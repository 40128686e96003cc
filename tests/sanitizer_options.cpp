// SPDX-License-Identifier: MIT
// Under AddressSanitizer a failed allocation returns null, as the C library's does, so that the
// tests of a call that runs out of memory see what a production build does. The runtime looks the
// options up in the dynamic symbol table, hence the visibility.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
