// SPDX-License-Identifier: MIT
// Runs a command once and says how long it took and its peak resident memory, for bench/run.py.
// The clock starts just before the fork and stops when the command has been waited for, so that
// neither this program's start nor Python's is in the time; the peak is the command's own
// maximum resident set as wait4 reports it (this small program's, carried over the exec, is below
// any command's).
//
// Usage: quorvel_timed_command [-o FILE] COMMAND [ARGUMENT...]
//   -o FILE  the command's standard output goes to FILE, created or cut to nothing first, as a
//            shell's > does (in the child, so inside the time); otherwise it goes to /dev/null
// Prints "SECONDS PEAK_KIB USER_SECONDS SYSTEM_SECONDS" on standard output, the last two the
// processor time the command spent in itself and in the kernel; exits with the command's status, or 127 when it
// could not be run.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int first = 1;
    const char* output = "/dev/null";
    int flags = O_WRONLY;
    if (argc > 2 && strcmp(argv[1], "-o") == 0) {
        output = argv[2];
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        first = 3;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: %s [-o FILE] COMMAND [ARGUMENT...]\n", argv[0]);
        return 127;
    }
    struct timespec start, stop;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 127;
    }
    if (child == 0) {
        const int descriptor = open(output, flags, 0644);
        if (descriptor < 0 || dup2(descriptor, STDOUT_FILENO) < 0) {
            perror(output);
            _exit(127);
        }
        close(descriptor);
        execvp(argv[first], argv + first);
        perror(argv[first]);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child) {
        perror("wait4");
        return 127;
    }
    clock_gettime(CLOCK_MONOTONIC, &stop);
    const double seconds = (double)(stop.tv_sec - start.tv_sec) + (double)(stop.tv_nsec - start.tv_nsec) / 1e9;
    printf("%.9f %ld %ld.%06ld %ld.%06ld\n", seconds, usage.ru_maxrss, (long)usage.ru_utime.tv_sec,
           (long)usage.ru_utime.tv_usec, (long)usage.ru_stime.tv_sec, (long)usage.ru_stime.tv_usec);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
