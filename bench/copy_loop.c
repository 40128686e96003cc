// SPDX-License-Identifier: MIT
// A floor for the whole call: copies a file with plain read and write calls through one buffer of
// the size given, as a program that must see every byte at least does. bench/run.py times it
// against cp and quorvel.
//
// Usage: quorvel_copy_loop CHUNK_BYTES INPUT OUTPUT
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s CHUNK_BYTES INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    char* end = NULL;
    const unsigned long chunk = strtoul(argv[1], &end, 10);
    if (*end != 0 || chunk == 0 || chunk > (1UL << 30)) {
        fprintf(stderr, "%s: not a chunk size: %s\n", argv[0], argv[1]);
        return 2;
    }
    char* buffer = malloc(chunk);
    const int input = open(argv[2], O_RDONLY);
    const int output = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (buffer == NULL || input < 0 || output < 0) {
        perror(argv[0]);
        return 1;
    }
    for (;;) {
        const ssize_t got = read(input, buffer, chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            perror(argv[2]);
            return 1;
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(output, buffer + done, (size_t)(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) {
                perror(argv[3]);
                return 1;
            }
            done += put;
        }
    }
    if (close(output) != 0) {
        perror(argv[3]);
        return 1;
    }
    close(input);
    free(buffer);
    return 0;
}
