// SPDX-License-Identifier: MIT
#include "signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstddef>

#include "file_system.h"

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The watching thread only waits, removes and ends; the sanitizers' runtime wants some room too.
constexpr std::size_t kWatchStackBytes = 256 * 1024;

sigset_t gEnding;

// The signals are blocked in every thread and taken here, by a thread of its own rather than a
// handler: it may take the file layer's lock and wait for a call that is creating a temporary
// file, which a handler interrupting that very call could not.
void* Watch(void*) {
    int number = 0;
    while (sigwait(&gEnding, &number) != 0) {
    }
    RemoveTemporaryFilesForGood();
    // The signal again, with its default action, which ends the process as killed by it.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(number);
    return nullptr;
}

}  // namespace

void RemoveTemporaryFilesOnSignals() {
    sigemptyset(&gEnding);
    bool any = false;
    for (const int number : kEndingSignals) {
        struct sigaction current;
        if (sigaction(number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        sigaddset(&gEnding, number);
        any = true;
    }
    if (!any) return;
    ListTemporaryFiles();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &gEnding, &previous);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kWatchStackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t watcher;
    // Without the thread the signals keep their default action, as before.
    if (pthread_create(&watcher, &attributes, Watch, nullptr) != 0) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
}
