// SPDX-License-Identifier: MIT
// The signals that end the command by a user's or the system's request: SIGINT, SIGTERM and
// SIGHUP. Each removes the temporary files of the pictures being written, then ends the command
// as the signal would have, so that a shell sees it killed by that signal.
#ifndef QUORVEL_TOOLS_SIGNALS_H
#define QUORVEL_TOOLS_SIGNALS_H

// Called once, before any other thread starts. A signal the command was started with ignored
// (by nohup, or a shell for a background job) stays ignored.
void RemoveTemporaryFilesOnSignals();

#endif
