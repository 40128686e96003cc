// SPDX-License-Identifier: MIT
// The help, the manual page and the bash completion agree on the options, and the manual page
// lists every message the command can write.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "messages.h"
#include "process_fixture.h"

extern char** environ;

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The words of text that name options: "-b", "--block", "--"; words end at spaces, commas, bars
// and equals signs.
std::set<std::string> OptionNames(const std::string& text) {
    std::set<std::string> names;
    std::string word;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && std::strchr(" ,|=", text[i]) == nullptr) {
            word += text[i];
            continue;
        }
        const bool option =
            word == "--" || (word.size() > 1 && word[0] == '-' && std::isalpha(word[word[1] == '-' ? 2 : 1]));
        if (option) names.insert(word);
        word.clear();
    }
    return names;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The manual page's text as it reads: fonts, escapes and the macro that starts a line removed.
std::string Unescaped(std::string line) {
    if (line.rfind(".B ", 0) == 0) line.erase(0, 3);
    for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP"}) line = Replaced(line, font, "");
    return Replaced(Replaced(line, "\\-", "-"), "\\&", "");
}

// Whether line reads as text, each %s in it standing for one or more characters.
bool Reads(const char* text, const char* line) {
    if (text[0] == '%' && text[1] == 's') {
        for (const char* rest = line + 1; *line != 0 && rest[-1] != 0; ++rest)
            if (Reads(text + 2, rest)) return true;
        return false;
    }
    if (*text == 0 || *line == 0) return *text == *line;
    return *text == *line && Reads(text + 1, line + 1);
}

std::vector<std::string> ManualLines() {
    std::vector<std::string> lines;
    for (const auto& line : SplitLines(ReadText(QUORVEL_SOURCE_DIR "/docs/quorvel.1"))) lines.push_back(line);
    return lines;
}

// The tags of the manual page's OPTIONS section: the line after each .TP.
std::set<std::string> ManualOptions() {
    std::set<std::string> names;
    const std::vector<std::string> lines = ManualLines();
    bool inOptions = false;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].rfind(".SH", 0) == 0) inOptions = lines[i] == ".SH OPTIONS";
        if (inOptions && lines[i] == ".TP") {
            const std::set<std::string> tag = OptionNames(Unescaped(lines[i + 1]));
            names.insert(tag.begin(), tag.end());
        }
    }
    return names;
}

// The options --help lists: its "Options:" lines up to the first gap of two spaces after the
// indent, which is deeper for an option without a single-letter form.
std::set<std::string> HelpOptions() {
    std::set<std::string> names;
    bool inOptions = false;
    for (const auto& line : SplitLines(RunCommand({"--help"}).out)) {
        if (line.empty()) inOptions = false;
        if (line == "Options:") inOptions = true;
        const std::size_t start = line.find_first_not_of(' ');
        if (!inOptions || start == std::string::npos || start < 2 || line[start] != '-') continue;
        const std::set<std::string> entry = OptionNames(line.substr(start, line.find("  ", start) - start));
        names.insert(entry.begin(), entry.end());
    }
    return names;
}

// What the completion offers for the words typed so far, the last of them being completed.
std::vector<std::string> Complete(const std::vector<std::string>& words, const std::string& folder = ".") {
    std::string script = "cd \"$1\" && . \"$2\" && COMP_WORDS=(quorvel";
    for (const auto& word : words) script += " '" + word + "'";
    script += ") && COMP_CWORD=" + std::to_string(words.size()) + " && _quorvel && printf '%s\\n' \"${COMPREPLY[@]}\"";
    const std::string completion = QUORVEL_SOURCE_DIR "/tools/quorvel.bash-completion";
    const char* argv[] = {"bash", "-c", script.c_str(), "bash", folder.c_str(), completion.c_str(), nullptr};
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "bash", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    const std::string text = DrainPipe(out[0]);
    int status = 0;
    if (spawned == 0) waitpid(child, &status, 0);
    std::vector<std::string> offered;
    for (const auto& line : SplitLines(text))
        if (!line.empty()) offered.push_back(line);
    return offered;
}

TEST(CommandDocs, HelpManualAndCompletionListTheSameOptions) {
    const std::set<std::string> help = HelpOptions();
    EXPECT_GE(help.size(), 19u);
    EXPECT_EQ(ManualOptions(), help);
    std::set<std::string> completed;
    for (const auto& start : {"-", "--"})
        for (const auto& option : Complete({start})) completed.insert(option);
    EXPECT_EQ(completed, help);
}

TEST(CommandDocs, CompletionOffersValuesWhereOptionsTakeThem) {
    const std::string folder = MakeScratchFolder();
    mkdir((folder + "/pictures").c_str(), 0755);
    WriteBytes(folder + "/photo.bmp", {});
    EXPECT_EQ(Complete({"-f", ""}, folder),
              (std::vector<std::string>{"bmp", "png", "jpeg", "webp", "tiff", "gif", "heic", "heif", "avif"}));
    EXPECT_EQ(Complete({"--format", "=", "b"}, folder), std::vector<std::string>{"bmp"});
    EXPECT_EQ(Complete({"-o", "p"}, folder), std::vector<std::string>{"pictures"});
    EXPECT_EQ(Complete({"--bl"}, folder), std::vector<std::string>{"--block"});
    EXPECT_TRUE(Complete({"-b", ""}, folder).empty());
    EXPECT_TRUE(Complete({"-e", ""}, folder).empty());
    EXPECT_EQ(Complete({"--fill", "=", "b"}, folder), std::vector<std::string>{"black"});
    EXPECT_EQ(Complete({"--reg"}, folder), (std::vector<std::string>{"--region", "--regions"}));
    // After --, and for files, bash's own file completion takes over.
    EXPECT_TRUE(Complete({"--", "-"}, folder).empty());
    EXPECT_TRUE(Complete({"ph"}, folder).empty());
    RemoveTree(folder);
}

TEST(CommandDocs, ManualListsEveryMessage) {
    std::vector<std::string> lines;
    for (const auto& line : ManualLines()) lines.push_back(Unescaped(line));
    for (std::size_t i = 0; i < kMessageCount; ++i) {
        // Each %s stands for a word or two in italics.
        bool listed = false;
        for (const auto& line : lines) listed = listed || Reads(kMessageTexts[i].text, line.c_str());
        EXPECT_TRUE(listed) << kMessageTexts[i].text;
    }
}

}  // namespace
