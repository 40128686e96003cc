// SPDX-License-Identifier: MIT
// The host's class library as the module sees it: five routines imported by ordinal from
// mfcce300.dll, and the start of the library's module state.
#ifndef QUORVEL_MODULE_CLASS_LIBRARY_H
#define QUORVEL_MODULE_CLASS_LIBRARY_H

#include <windows.h>

#include <cstddef>

// Storage the module provides for the class library's record of it; only the library reads or
// writes what is inside.
struct ExtensionRecord {
    void* fields[5];
};
static_assert(sizeof(ExtensionRecord) == 5 * sizeof(void*));

// The first fields of the library's module state, the only ones the module touches. The rest of
// the state is the library's own.
struct ModuleState {
    void* classList;
    void* classInit;
    void* factoryList;
    void* factoryInit;
};

// The library itself defines these; everyone else imports them.
#ifdef QUORVEL_CLASS_LIBRARY_ITSELF
#define QUORVEL_CLASS_LIBRARY_API
#else
#define QUORVEL_CLASS_LIBRARY_API __declspec(dllimport)
#endif

extern "C" {
// 655: registers the module whose instance this is in record; false if it cannot.
QUORVEL_CLASS_LIBRARY_API int InitExtensionModule(void* record, HINSTANCE instance);
// 315: the library's allocation routine; null when there is no memory.
QUORVEL_CLASS_LIBRARY_API void* ClassLibraryAllocate(std::size_t bytes);
// 88: constructs the registration object for record in memory, which the library then owns.
QUORVEL_CLASS_LIBRARY_API void* ConstructExtensionLibrary(void* memory, void* record, int flag);
// 699: ends the registration record holds.
QUORVEL_CLASS_LIBRARY_API void TermExtensionModule(void* record, int flag);
// 644: the module state of the caller's context.
QUORVEL_CLASS_LIBRARY_API ModuleState* CurrentModuleState();
}

#endif
