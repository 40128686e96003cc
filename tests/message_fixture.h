// SPDX-License-Identifier: MIT
// What the command's message tests share.
#ifndef QUORVEL_TESTS_MESSAGE_FIXTURE_H
#define QUORVEL_TESTS_MESSAGE_FIXTURE_H

#include <cstring>
#include <string>
#include <vector>

#include "messages.h"

// What the line puts in place of each %s of its text.
inline std::vector<std::string> ArgumentsOf(const MessageLine& line) {
    std::vector<std::string> arguments;
    const char* text = TextOf(line.message);
    for (int i = 0; (text = std::strstr(text, "%s")) != nullptr; ++i, text += 2)
        arguments.emplace_back(line.arguments[i] != nullptr ? line.arguments[i] : line.numbers[i]);
    return arguments;
}

#endif
