// SPDX-License-Identifier: MIT
#include "file_pass_fixture.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

// Makes library calls and returns the result together with the line printed on standard output.
// Both Call overloads run in the test's own process, while CallInChild forks, so that what prepare
// changes ends with the child. LimitAddressSpace and BecomeOrdinaryUser suit that step because
// they alter the whole process.
CallResult Call(const char16_t* input, const char16_t* output) {
    int result = 0;
    const std::string line = CaptureStdout([&] { result = ROZOzivode(input, output); });
    return {result, line};
}

CallResult Call(const std::string& input, const std::string& output) {
    return Call(Utf16(input).c_str(), Utf16(output).c_str());
}

CallResult CallInChild(const std::string& input, const std::string& output, const std::function<void()>& prepare) {
    int channel[2];
    if (pipe(channel) != 0) return {-1, "pipe failed"};
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        // The paths are converted before prepare runs, so a tight memory limit is met by the call
        // and not by these strings.
        const std::u16string in = Utf16(input);
        const std::u16string out = Utf16(output);
        prepare();
        dup2(channel[1], STDOUT_FILENO);
        const int result = ROZOzivode(in.c_str(), out.c_str());
        _exit(result == QUORVEL_APPLIED ? 0 : result == QUORVEL_FAILED ? 1 : 2);
    }
    // With this end still open the pipe would never reach its end. Draining before waitpid keeps
    // the child from blocking on a full pipe.
    close(channel[1]);
    const std::string line = DrainPipe(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return {code == 0 ? QUORVEL_APPLIED : code == 1 ? QUORVEL_FAILED : -1, line};
}

void LimitAddressSpace() {
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64 << 20);
    const rlimit space = {limit, limit};
    setrlimit(RLIMIT_AS, &space);
}

void BecomeOrdinaryUser() {
    // The group goes first, since setuid gives up the right to change it. CallInChild reports
    // status 100 as -1, not as a failed call.
    if (geteuid() == 0 && (setgid(kOrdinaryUser) != 0 || setuid(kOrdinaryUser) != 0)) _exit(100);
}
