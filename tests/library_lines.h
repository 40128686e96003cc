// SPDX-License-Identifier: MIT
// The lines the library's call writes on standard output, one for each outcome, as every test of
// it expects them. On Windows standard output is in text mode, so there they end in "\r\n".
#ifndef QUORVEL_TESTS_LIBRARY_LINES_H
#define QUORVEL_TESTS_LIBRARY_LINES_H

#include <string>

inline const std::string kApplied = "Crystallize effect applied and saved to output.bmp\n";
inline const std::string kInputNotOpened = "Failed to open input file.\n";
inline const std::string kInputNotRead = "Failed to read input file.\n";
inline const std::string kNotBmp = "Input file is not an uncompressed 24-bit BMP.\n";
inline const std::string kOutputNotOpened = "Failed to open output file.\n";
inline const std::string kOutputNotWritten = "Failed to write output file.\n";
inline const std::string kNoMemory = "Not enough memory.\n";

inline const std::string kEveryLine[] = {kApplied,         kInputNotOpened,   kInputNotRead, kNotBmp,
                                         kOutputNotOpened, kOutputNotWritten, kNoMemory};

// The line as Windows' text mode writes it.
inline std::string WithCrLf(const std::string& line) { return line.substr(0, line.size() - 1) + "\r\n"; }

#endif
