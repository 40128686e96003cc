// SPDX-License-Identifier: MIT
// Floors for the whole call: copies a file with plain read and write calls through one buffer of
// the size given, as a program that must see every byte at least does; or does only one half of
// that, reading the file into the buffer or writing the file's length from it, to show what each
// half costs. bench/run.py times them against cp and quorvel.
//
// Usage: quorvel_copy_loop [--read-only | --write-only] CHUNK_BYTES INPUT OUTPUT
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int WriteAll(int output, const char* bytes, size_t count) {
    for (size_t done = 0; done < count;) {
        const ssize_t put = write(output, bytes + done, count - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return -1;
        done += (size_t)put;
    }
    return 0;
}

int main(int argc, char** argv) {
    const int reading = !(argc == 5 && strcmp(argv[1], "--write-only") == 0);
    const int writing = !(argc == 5 && strcmp(argv[1], "--read-only") == 0);
    if (argc == 5 && reading && writing) argc = 0;
    char** arguments = argv + (argc == 5 ? 1 : 0);
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s [--read-only | --write-only] CHUNK_BYTES INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    char* end = NULL;
    const unsigned long chunk = strtoul(arguments[1], &end, 10);
    if (*end != 0 || chunk == 0 || chunk > (1UL << 30)) {
        fprintf(stderr, "%s: not a chunk size: %s\n", argv[0], arguments[1]);
        return 2;
    }
    char* buffer = calloc(1, chunk);
    const int input = open(arguments[2], O_RDONLY);
    const int output = open(arguments[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct stat info;
    if (buffer == NULL || input < 0 || output < 0 || fstat(input, &info) != 0) {
        perror(argv[0]);
        return 1;
    }
    for (off_t left = info.st_size; reading || left > 0;) {
        ssize_t got = (ssize_t)(left < (off_t)chunk ? left : (off_t)chunk);
        if (reading) {
            got = read(input, buffer, chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                perror(arguments[2]);
                return 1;
            }
            if (got == 0) break;
        }
        if (writing && WriteAll(output, buffer, (size_t)got) != 0) {
            perror(arguments[3]);
            return 1;
        }
        left -= got;
    }
    if (close(output) != 0) {
        perror(arguments[3]);
        return 1;
    }
    close(input);
    free(buffer);
    return 0;
}
