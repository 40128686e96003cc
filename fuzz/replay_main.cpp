// SPDX-License-Identifier: MIT
// A fuzz target's inputs without libFuzzer, for machines it does not run on (ARM under qemu):
// replay FOLDER... [-random=N] runs the target over every file of each folder, then over N
// pseudo-random inputs of up to 4096 bytes. A fault aborts, as under libFuzzer.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::size_t kLongestRandomInput = 4096;

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    std::uint8_t chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(file);
    return bytes;
}

// The inputs in folder; -1 when it cannot be read.
int ReplayFolder(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::vector<std::uint8_t> input = ReadFile(folder + "/" + entry->d_name);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    long randomInputs = 0;
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-random=", 8) == 0) {
            randomInputs = std::strtol(argv[i] + 8, nullptr, 10);
            continue;
        }
        const int count = ReplayFolder(argv[i]);
        if (count <= 0) {
            std::fprintf(stderr, "replay: no inputs in %s\n", argv[i]);
            return 1;
        }
        replayed += count;
    }
    std::mt19937 random(1);
    std::vector<std::uint8_t> input;
    for (long n = 0; n < randomInputs; ++n) {
        input.resize(random() % kLongestRandomInput);
        for (auto& byte : input) byte = static_cast<std::uint8_t>(random());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("replay: %d inputs from folders, %ld random ones: no fault\n", replayed, randomInputs);
    return 0;
}
