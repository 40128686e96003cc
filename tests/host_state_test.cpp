// SPDX-License-Identifier: MIT
// Calls from hosts in unusual states: standard streams closed, signals arriving all the time.
// Each case runs in a child process, which reports how many calls went wrong through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "file_pass_fixture.h"

namespace {

// Runs work in a child and returns the count of failures it reports, or -1 if it did not count.
int FailuresInChild(const std::function<int()>& work) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        int failures = -1;
        try {
            failures = work();
        } catch (const std::exception& error) {
            // A picture that is not there to read back, say.
            std::fprintf(stderr, "child: %s\n", error.what());
        }
        _exit(write(channel[1], &failures, sizeof failures) == sizeof failures ? 0 : 1);
    }
    close(channel[1]);
    int failures = -1;
    if (read(channel[0], &failures, sizeof failures) != sizeof failures) failures = -1;
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return failures;
}

TEST_F(FilePass, AHostWithoutStandardStreamsGetsOnlyWholePictures) {
    // With descriptors 0 to 2 free, the library's own files would land on them, and the lines of
    // other threads' calls into its outputs.
    constexpr int kThreads = 16;
    constexpr int kCallsEach = 50;
    std::vector<Bytes> expected(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        const std::string prefix = Path("t") + std::to_string(t) + "-";
        const Bytes image = MakeBmp({1400 + t, 12, 0, 3, static_cast<std::uint32_t>(t)});
        WriteBytes(prefix + "in.bmp", image);
        expected[t] = ExpectedOutput(image);
    }
    const int failures = FailuresInChild([&] {
        // Whatever the host opens next may take descriptor 1: UndefinedBehaviorSanitizer's check
        // of a vtable, for one, goes through a pipe of its own, whose read end it closes first.
        // A line written there meanwhile must fail, not end the child.
        signal(SIGPIPE, SIG_IGN);
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        // One call at a time, nothing else can write into a file of the library's while it sits
        // on descriptor 1: every call succeeds and writes the whole picture.
        int alone = 0;
        for (int t = 0; t < kThreads; ++t) {
            const std::string prefix = Path("t") + std::to_string(t) + "-";
            const int result = ROZOzivode(Utf16(prefix + "in.bmp").c_str(), Utf16(prefix + "out0.bmp").c_str());
            if (result != QUORVEL_APPLIED || ReadBytes(prefix + "out0.bmp") != expected[t]) ++alone;
        }
        // The host's own files come and go on the free descriptors meanwhile, so standard output
        // can be closed between the library's look at it and its open.
        std::atomic<bool> calling = true;
        std::thread host([&] {
            const std::string own = Path("host-own");
            while (calling) {
                const int first = open(own.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
                const int second = open(own.c_str(), O_RDONLY | O_CLOEXEC);
                close(first);
                close(second);
            }
        });
        std::vector<int> wrong(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const std::string prefix = Path("t") + std::to_string(t) + "-";
                const std::u16string in = Utf16(prefix + "in.bmp");
                for (int i = 0; i < kCallsEach; ++i) {
                    const std::string out = prefix + "out" + std::to_string(i % 2) + ".bmp";
                    // No call's line lands in another call's file while that file is being
                    // opened on descriptor 1: every call succeeds and writes the whole picture.
                    const int result = ROZOzivode(in.c_str(), Utf16(out).c_str());
                    if (result != QUORVEL_APPLIED || ReadBytes(out) != expected[t]) ++wrong[t];
                }
            });
        }
        int total = alone;
        for (int t = 0; t < kThreads; ++t) {
            threads[t].join();
            total += wrong[t];
        }
        calling = false;
        host.join();
        return total;
    });
    EXPECT_EQ(failures, 0);
}

void Ignore(int) {}

TEST_F(FilePass, SignalsChangeNoOutcome) {
    // A timer firing every 100 µs with a handler that does not ask for calls to be restarted:
    // every open, read and write that waits can be interrupted.
    const Bytes small = MakeBmp({31, 22, 6, 9});
    const Bytes large = MakeBmp({2000, 1500});
    WriteBytes(Path("large.bmp"), large);
    ASSERT_EQ(mkfifo(Path("in-pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(Path("out-pipe").c_str(), 0600), 0);
    const Bytes smallResult = ExpectedOutput(small);
    const Bytes largeResult = ExpectedOutput(large);
    const int failures = FailuresInChild([&] {
        // The lines go nowhere, so that the test's own output stays readable.
        dup2(open("/dev/null", O_WRONLY | O_CLOEXEC), STDOUT_FILENO);
        int wrong = 0;
        // The helper threads are started with the signal blocked, so only the calls see it.
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        struct sigaction action = {};
        action.sa_handler = Ignore;
        sigaction(SIGALRM, &action, nullptr);
        // A writer whose reader gave up must see an error, not end the child.
        signal(SIGPIPE, SIG_IGN);
        const itimerval every100us = {{0, 100}, {0, 100}};
        setitimer(ITIMER_REAL, &every100us, nullptr);
        for (int round = 0; round < 5; ++round) {
            // The far ends open late and move the bytes slowly, so the call waits in open and read.
            pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
            std::atomic<bool> written = false;
            std::thread writer([&] {
                usleep(20000);
                const int pipe = open(Path("in-pipe").c_str(), O_WRONLY);
                for (std::size_t at = 0; at < small.size(); at += 97) {
                    if (write(pipe, small.data() + at, std::min<std::size_t>(97, small.size() - at)) < 0) break;
                    usleep(50);
                }
                close(pipe);
                written = true;
            });
            Bytes received;
            std::atomic<bool> read = false;
            std::thread reader([&] {
                usleep(20000);
                received = ReadBytes(Path("out-pipe"));
                read = true;
            });
            pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
            const int throughPipes = ROZOzivode(Utf16(Path("in-pipe")).c_str(), Utf16(Path("out-pipe")).c_str());
            // A call that gave up early left a far end waiting for it: stand in for it.
            while (!written || !read) {
                if (!written) close(open(Path("in-pipe").c_str(), O_RDONLY | O_NONBLOCK));
                if (!read) close(open(Path("out-pipe").c_str(), O_WRONLY | O_NONBLOCK));
                usleep(1000);
            }
            writer.join();
            reader.join();
            wrong += throughPipes != QUORVEL_APPLIED || received != smallResult;
            const int throughFiles = ROZOzivode(Utf16(Path("large.bmp")).c_str(), Utf16(Path("out.bmp")).c_str());
            wrong += throughFiles != QUORVEL_APPLIED || ReadBytes(Path("out.bmp")) != largeResult;
        }
        const itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        return wrong;
    });
    EXPECT_EQ(failures, 0);
}

}  // namespace
