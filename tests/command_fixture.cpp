// SPDX-License-Identifier: MIT
#include "command_fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "emulator.h"
#include "file_pass_fixture.h"
#include "process_fixture.h"

namespace {

// Writes all of text, or as much as the reader takes before it closes the pipe; the SIGPIPE that
// a closed pipe raises is caught here rather than ending the test.
void Feed(int descriptor, const std::string& text) {
    // Blocked first, so that a write to a closed pipe returns -1 and leaves the signal pending on
    // this thread. The mask is not restored, which is fine because Feed runs on a thread of its
    // own.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t wrote = write(descriptor, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    // A zero timeout takes a pending SIGPIPE and returns at once when there is none.
    const timespec now{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &now);
    // Closing gives the command its end of input; one that reads to the end would otherwise wait
    // for more.
    close(descriptor);
}

}  // namespace

CommandRun RunCommand(const std::vector<std::string>& arguments, const Launch& launch) {
    // Built before the fork. The pointers borrow from strings that outlive the call to execvp,
    // which does not change them.
    std::vector<char*> argv;
    for (const auto& word : kEmulator) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(const_cast<char*>(launch.command.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Close-on-exec, so the command holds only the copies made on its standard streams: a pipe end
    // left open elsewhere would keep its reader waiting.
    int out[2];
    int err[2];
    int in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        (launch.input != nullptr && pipe2(in, O_CLOEXEC) != 0))
        return {-1, "", "pipe failed"};
    const pid_t child = fork();
    if (child == 0) {
        // launch.input wins over standardInput; with neither, the child keeps the standard input
        // it inherited.
        const int input = launch.input != nullptr ? in[0] : launch.standardInput;
        if (input >= 0) dup2(input, STDIN_FILENO);
        dup2(launch.standardOutput >= 0 ? launch.standardOutput : out[1], STDOUT_FILENO);
        dup2(launch.standardError >= 0 ? launch.standardError : err[1], STDERR_FILENO);
        // Set before the change of user, since raising a hard limit takes privilege.
        for (const auto& [resource, limit] : launch.limits)
            if (setrlimit(resource, &limit) != 0) _exit(126);
        if (launch.asOrdinaryUser) BecomeOrdinaryUser();
        // A cross-built command starts through the emulator, found on the PATH.
        execvp(argv[0], argv.data());
        // _exit, so the child does not flush the test's copied stdio buffers or run its exit
        // handlers.
        _exit(127);
    }
    // While the parent held these write ends, the drains below would not see the end of the
    // output.
    close(out[1]);
    close(err[1]);
    std::thread feeder;
    if (launch.input != nullptr) {
        close(in[0]);
        // Fed on a thread, since an input larger than the pipe holds would block here while the
        // command blocks writing its output. The string is borrowed until the join.
        feeder = std::thread(Feed, in[1], std::cref(*launch.input));
    }
    std::string errText;
    // Both pipes are drained at once: a command that fills one while the other is being read would
    // stall.
    std::thread drainer([&] { errText = DrainPipe(err[0]); });
    std::string outText = DrainPipe(out[0]);
    drainer.join();
    if (feeder.joinable()) feeder.join();
    int status = 0;
    rusage usage{};
    // Waited for after the draining, as a child blocked on a full pipe would not exit.
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return {-1, outText, errText};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, outText, errText, usage.ru_maxrss};
}

bool PeakMemoryIsTheCommands() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#endif
#endif
    return !Emulated();
}

std::string Line(Message message, const std::string& name, const std::vector<std::string>& arguments) {
    MessageLine line = MakeLine(message, name.empty() ? nullptr : name.c_str());
    for (std::size_t i = 0; i < arguments.size() && i < kMostArguments; ++i) line.arguments[i] = arguments[i].c_str();
    // The first call measures the line without its terminator, hence the extra byte; the second
    // writes it and the resize drops that byte.
    std::string text(FormatLine(line, nullptr, 0) + 1, '\0');
    text.resize(FormatLine(line, text.data(), text.size()));
    return text;
}

std::map<std::string, Bytes> SnapshotTree(const std::string& folder) {
    std::map<std::string, Bytes> tree;
    for (const auto& name : FolderEntries(folder)) {
        const std::string path = folder + "/" + name;
        struct stat info;
        // lstat, so a link is entered by its own name with no bytes, not followed.
        if (lstat(path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            tree[name + "/"] = {};
            for (const auto& [below, bytes] : SnapshotTree(path)) tree[name + "/" + below] = bytes;
        } else {
            tree[name] = S_ISREG(info.st_mode) && (info.st_mode & 0444) != 0 ? ReadBytes(path) : Bytes{};
        }
    }
    return tree;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // Text after the last newline is a line too, but a final newline adds none: "a\nb" and
    // "a\nb\n" both give a and b.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}
