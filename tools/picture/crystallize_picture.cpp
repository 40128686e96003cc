// SPDX-License-Identifier: MIT
#include "crystallize_picture.h"

#include "crystallize_file.h"
#include "picture_pass.h"

namespace {

// The library's pass says what happened in its own terms; here they become the command's.
PictureOutcome OutcomeOfFilePass(const FileReport& file) {
    // Only kInputNotRead needs more than the outcome itself: the system error and the verdict
    // decide among three answers.
    switch (file.outcome) {
        case FileOutcome::kApplied:
            return PictureOutcome::kApplied;
        case FileOutcome::kInputNotOpened:
            return PictureOutcome::kInputNotOpened;
        case FileOutcome::kInputNotRead:
            // Without a system error the file ended early: in its header (where an OS/2 one can
            // end) or in its pixels.
            if (file.systemError != 0) return PictureOutcome::kInputNotRead;
            return file.verdict == BmpVerdict::kOs2Header ? PictureOutcome::kNotPicture
                                                          : PictureOutcome::kInputCutShort;
        case FileOutcome::kNotBmp:
            return PictureOutcome::kNotPicture;
        case FileOutcome::kOutputNotOpened:
            return PictureOutcome::kOutputNotOpened;
        case FileOutcome::kOutputNotWritten:
            return PictureOutcome::kOutputNotWritten;
        case FileOutcome::kNoMemory:
            return PictureOutcome::kNoMemory;
        case FileOutcome::kRegionOutside:
            return PictureOutcome::kRegionOutside;
    }
    // Every case above returns, so this is reached only by a value that none of them names.
    return PictureOutcome::kNoMemory;
}

// Hands over the bytes already taken from the file along with the file itself, because a pipe
// would not give them a second time. The pass's report is then copied field by field, whether it
// succeeded or not.
void PassBmpFile(ByteSource* source, const PathChar* outputPath, const PictureRequest& request, PictureReport* report) {
    const FileReport file =
        CrystallizeOpenFile(&source->file, source->prefix, source->prefixBytes, outputPath, request.crystallize);
    report->outcome = OutcomeOfFilePass(file);
    report->systemError = file.systemError;
    report->bmpVerdict = file.verdict;
    report->bmpFields = file.fields;
    report->width = file.width;
    report->height = file.height;
    report->bytesRead = source->prefixBytes;
}

}  // namespace

// Tells the input's format from its first bytes, not from its name, then chooses one of two
// passes. The output path is used only by those passes, so a failure before them leaves the output
// untouched.
PictureReport CrystallizePicture(const PathChar* inputPath, const PathChar* outputPath, const PictureRequest& request,
                                 const RowWatch* watch) {
    PictureReport report{};
    // Still the answer after a BMP to BMP pass, as PassBmpFile does not set it.
    report.colourSpace = "unknown";
    report.output = request.output;
    ByteSource source{};
    if (!OpenInputFile(inputPath, &source.file)) {
        report.outcome = PictureOutcome::kInputNotOpened;
        report.systemError = LastSystemError();
        return report;
    }
    const std::int64_t got = ReadInputFile(&source.file, source.prefix, sizeof source.prefix);
    if (got < 0) {
        report.outcome = PictureOutcome::kInputNotRead;
        // Fetched before the file is closed, since closing may replace the system's last error.
        report.systemError = LastSystemError();
        CloseInputFile(&source.file);
        return report;
    }
    source.prefixBytes = static_cast<std::size_t>(got);
    report.inputTold = FormatOfFirstBytes(source.prefix, source.prefixBytes, &report.input);
    if (!report.inputTold || !IsReadable(report.input)) {
        // An empty input counts as cut short; one with bytes that tell no readable format is not a
        // picture.
        report.outcome = got == 0 ? PictureOutcome::kInputCutShort : PictureOutcome::kNotPicture;
        report.bytesRead = source.prefixBytes;
        CloseInputFile(&source.file);
        return report;
    }
    // Has to follow the format check and precede the choice below, which compares the output
    // format.
    if (request.followInput) report.output = report.input;
    // The library's pass takes one rectangle of mosaic; anything more goes between formats, BMP
    // to BMP as well.
    if (report.input == PictureFormat::kBmp && report.output == PictureFormat::kBmp && !NeedsRegionPass(request)) {
        PassBmpFile(&source, outputPath, request, &report);
    } else {
        // Only this pass gets the watch; the library's own BMP pass runs without it.
        PassBetweenFormats(&source, outputPath, request, watch, &report);
    }
    return report;
}
