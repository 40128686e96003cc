// SPDX-License-Identifier: MIT
#include "codec_libraries.h"

#include <dlfcn.h>
#include <pthread.h>

// Opens each codec library on first use and hands out a table of its functions. A public Load
// function runs the opening once, under the library's own pthread_once_t: Load calls dlopen, and a
// Find function fills the table through dlsym. The result stays in a Loaded record, so later calls
// repeat the first answer, a failure included, without trying again. The accessors at the end
// return the tables without looking at that record.
const char* const kSpngLibraryName = QUORVEL_SPNG_LIBRARY;
const char* const kJpegLibraryName = QUORVEL_JPEG_LIBRARY;
const char* const kWebpLibraryName = QUORVEL_WEBP_LIBRARY;
const char* const kWebpDemuxLibraryName = QUORVEL_WEBP_DEMUX_LIBRARY;
const char* const kWebpMuxLibraryName = QUORVEL_WEBP_MUX_LIBRARY;
const char* const kTiffLibraryName = QUORVEL_TIFF_LIBRARY;
const char* const kGifLibraryName = QUORVEL_GIF_LIBRARY;
const char* const kImagequantLibraryName = QUORVEL_IMAGEQUANT_LIBRARY;
const char* const kHeifLibraryName = QUORVEL_HEIF_LIBRARY;

namespace {

// The fields found and reason are written only inside the once routine, which is why Answer can
// read them afterwards without a lock.
struct Loaded {
    pthread_once_t once;
    bool found;
    char reason[200];  // why not, for every caller that asks
};

Loaded spngLoaded = {PTHREAD_ONCE_INIT, false, ""};
Loaded jpegLoaded = {PTHREAD_ONCE_INIT, false, ""};
// One record for all three WebP libraries, as they share one table and one answer.
Loaded webpLoaded = {PTHREAD_ONCE_INIT, false, ""};
Loaded tiffLoaded = {PTHREAD_ONCE_INIT, false, ""};
Loaded gifLoaded = {PTHREAD_ONCE_INIT, false, ""};
Loaded imagequantLoaded = {PTHREAD_ONCE_INIT, false, ""};
Loaded heifLoaded = {PTHREAD_ONCE_INIT, false, ""};
SpngLibrary spng;
JpegLibrary jpeg;
WebpLibrary webp;
TiffLibrary tiffFunctions;
GifLibrary gif;
ImagequantLibrary imagequant;
HeifLibrary heif;

// Cuts the text to 199 characters and a terminator, and copes with dlerror returning null.
void KeepReason(Loaded* loaded, const char* text) {
    std::snprintf(loaded->reason, sizeof loaded->reason, "%s", text != nullptr ? text : "unknown error");
}

// Opens the library and looks up every function, keeping the handle for the rest of the process.
template <typename Library>
void Load(const char* name, Loaded* loaded, Library* library,
          bool (*find)(void* handle, Library* library, const char** missing)) {
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL keeps
    // the library's symbols from serving libraries loaded afterwards.
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return KeepReason(loaded, dlerror());
    const char* missing = nullptr;
    if (!find(handle, library, &missing)) {
        char text[sizeof loaded->reason];
        std::snprintf(text, sizeof text, "%s has no %s", name, missing);
        // The table may already hold pointers into this library; found is still false, which marks
        // them as not to be called.
        dlclose(handle);
        return KeepReason(loaded, text);
    }
    loaded->found = true;
}

// Function is deduced from the table's member, so each pointer is cast to its declared type. The
// name goes into missing only on failure, where the caller's && chain stops, so it is the first
// function not found.
template <typename Function>
bool Find(void* handle, const char* name, Function* function, const char** missing) {
    *function = reinterpret_cast<Function>(dlsym(handle, name));
    if (*function == nullptr) *missing = name;
    return *function != nullptr;
}

// The leading && lets the entries of a list follow one another after true: FindGif begins as true
// && Find(handle, "DGifOpen", &library->DGifOpen, missing).
#define QUORVEL_FIND(name) &&Find(handle, #name, &library->name, missing)

// dlsym also searches the library's dependencies, which is how the zlib entries are found through
// this handle.
bool FindSpng(void* handle, SpngLibrary* library, const char** missing) {
    return true QUORVEL_SPNG_FUNCTIONS(QUORVEL_FIND);
}

bool FindJpeg(void* handle, JpegLibrary* library, const char** missing) {
    return true QUORVEL_JPEG_FUNCTIONS(QUORVEL_FIND);
}

bool FindWebp(void* handle, WebpLibrary* library, const char** missing) {
    return true QUORVEL_WEBP_FUNCTIONS(QUORVEL_FIND);
}

// Fills only the demux members of the shared table, leaving those FindWebp has set.
bool FindWebpDemux(void* handle, WebpLibrary* library, const char** missing) {
    return true QUORVEL_WEBP_DEMUX_FUNCTIONS(QUORVEL_FIND);
}

bool FindWebpMux(void* handle, WebpLibrary* library, const char** missing) {
    return true QUORVEL_WEBP_MUX_FUNCTIONS(QUORVEL_FIND);
}

bool FindTiff(void* handle, TiffLibrary* library, const char** missing) {
    return true QUORVEL_TIFF_FUNCTIONS(QUORVEL_FIND);
}

bool FindGif(void* handle, GifLibrary* library, const char** missing) {
    return true QUORVEL_GIF_FUNCTIONS(QUORVEL_FIND);
}

bool FindImagequant(void* handle, ImagequantLibrary* library, const char** missing) {
    return true QUORVEL_IMAGEQUANT_FUNCTIONS(QUORVEL_FIND);
}

bool FindHeif(void* handle, HeifLibrary* library, const char** missing) {
    return true QUORVEL_HEIF_FUNCTIONS(QUORVEL_FIND);
}

#undef QUORVEL_FIND

// Each library found in turn, the first that is not found giving the reason.
void LoadWebpLibraries() {
    Load(kWebpLibraryName, &webpLoaded, &webp, FindWebp);
    if (webpLoaded.found) {
        // Load sets found but does not clear it, so without this a failure of the second library
        // would leave the first one's true standing.
        webpLoaded.found = false;
        Load(kWebpDemuxLibraryName, &webpLoaded, &webp, FindWebpDemux);
    }
    // Skipped when the demux library failed, so that its reason is kept.
    if (webpLoaded.found) {
        webpLoaded.found = false;
        Load(kWebpMuxLibraryName, &webpLoaded, &webp, FindWebpMux);
    }
}

// Leaves the caller's buffer untouched on success or when its size is 0.
bool Answer(const Loaded& loaded, char* reason, std::size_t reasonBytes) {
    if (!loaded.found && reasonBytes > 0) std::snprintf(reason, reasonBytes, "%s", loaded.reason);
    return loaded.found;
}

}  // namespace

bool LoadSpng(char* reason, std::size_t reasonBytes) {
    // pthread_once takes a plain function without arguments, so the lambda captures nothing and
    // works on the globals. Threads arriving meanwhile wait until it has finished.
    pthread_once(&spngLoaded.once, [] { Load(kSpngLibraryName, &spngLoaded, &spng, FindSpng); });
    return Answer(spngLoaded, reason, reasonBytes);
}

bool LoadJpeg(char* reason, std::size_t reasonBytes) {
    pthread_once(&jpegLoaded.once, [] { Load(kJpegLibraryName, &jpegLoaded, &jpeg, FindJpeg); });
    return Answer(jpegLoaded, reason, reasonBytes);
}

bool LoadWebp(char* reason, std::size_t reasonBytes) {
    pthread_once(&webpLoaded.once, LoadWebpLibraries);
    return Answer(webpLoaded, reason, reasonBytes);
}

bool LoadTiff(char* reason, std::size_t reasonBytes) {
    pthread_once(&tiffLoaded.once, [] {
        Load(kTiffLibraryName, &tiffLoaded, &tiffFunctions, FindTiff);
        // The handlers are set through the table, which is complete only when found is true.
        if (!tiffLoaded.found) return;
        tiffFunctions.TIFFSetErrorHandler(nullptr);
        tiffFunctions.TIFFSetWarningHandler(nullptr);
    });
    return Answer(tiffLoaded, reason, reasonBytes);
}

bool LoadGif(char* reason, std::size_t reasonBytes) {
    pthread_once(&gifLoaded.once, [] { Load(kGifLibraryName, &gifLoaded, &gif, FindGif); });
    return Answer(gifLoaded, reason, reasonBytes);
}

bool LoadImagequant(char* reason, std::size_t reasonBytes) {
    pthread_once(&imagequantLoaded.once,
                 [] { Load(kImagequantLibraryName, &imagequantLoaded, &imagequant, FindImagequant); });
    return Answer(imagequantLoaded, reason, reasonBytes);
}

bool LoadHeif(char* reason, std::size_t reasonBytes) {
    pthread_once(&heifLoaded.once, [] {
        Load(kHeifLibraryName, &heifLoaded, &heif, FindHeif);
        if (!heifLoaded.found) return;
        const heif_error error = heif.heif_init(nullptr);
        if (error.code == heif_error_Ok) return;
        // Takes back the true that Load set, so a library that opens but does not initialise
        // counts as not loaded.
        heifLoaded.found = false;
        KeepReason(&heifLoaded, error.message);
    });
    return Answer(heifLoaded, reason, reasonBytes);
}

// These refer to static tables, so a reference stays valid for the rest of the process.
const SpngLibrary& Spng() { return spng; }
const JpegLibrary& Jpeg() { return jpeg; }
const WebpLibrary& Webp() { return webp; }
const TiffLibrary& Tiff() { return tiffFunctions; }
const GifLibrary& Gif() { return gif; }
const ImagequantLibrary& Imagequant() { return imagequant; }
const HeifLibrary& Heif() { return heif; }
