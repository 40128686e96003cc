/* SPDX-License-Identifier: MIT */
/* A C host of the installed library: host INPUT OUTPUT, ASCII paths. Exits 0 when the call
   answers 999. */
#include <quorvel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char16_t* Widen(const char* ascii) {
    size_t length = strlen(ascii);
    char16_t* wide = malloc((length + 1) * sizeof *wide);
    if (wide == NULL) return NULL;
    for (size_t i = 0; i <= length; ++i) wide[i] = (unsigned char)ascii[i];
    return wide;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    char16_t* input = Widen(argv[1]);
    char16_t* output = Widen(argv[2]);
    int result = input != NULL && output != NULL ? ROZOzivode(input, output) : 0;
    free(input);
    free(output);
    printf("result %d\n", result);
    return result == QUORVEL_APPLIED ? 0 : 1;
}
