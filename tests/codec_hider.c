/* SPDX-License-Identifier: MIT */
/* Preloaded into the command by the tests: dlopen looks for the codecs' libraries under names that
 * do not exist, as on a machine where they are not installed, so the failure and its words are
 * the system's own. Anything else opens as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

void* dlopen(const char* name, int flags) {
    void* (*real)(const char*, int) = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    char missing[256];
    if (name != NULL && (strncmp(name, "libspng", 7) == 0 || strncmp(name, "libjpeg", 7) == 0 ||
                         strncmp(name, "libwebp", 7) == 0 || strncmp(name, "libtiff", 7) == 0 ||
                         strncmp(name, "libgif", 6) == 0 || strncmp(name, "libimagequant", 13) == 0 ||
                         strncmp(name, "libheif", 7) == 0)) {
        snprintf(missing, sizeof missing, "missing-%s", name);
        return real(missing, flags);
    }
    return real(name, flags);
}
