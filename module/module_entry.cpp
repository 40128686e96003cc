// SPDX-License-Identifier: MIT
// The module as an extension of the host's class library: registered when the process loads
// it, its registration ended when the process unloads it.
#include <windows.h>

#include "class_library.h"

namespace {

// Zero-filled when the module is mapped, as the class library expects of a record it has not
// seen yet.
ExtensionRecord extensionRecord;

constexpr std::size_t kRegistrationBytes = 64;

// The module state the hook prepared, for the entry to put right if the load is refused.
ModuleState* preparedState = nullptr;

// Runs before the C runtime starts the module, and so before any of its static constructors.
// The class library keeps lists of classes and factories in the module state, and the module's
// own are told from the host's by starting from empty lists: what the host has registered so far
// is set aside where InitExtensionModule puts it back.
BOOL PrepareModuleState(DWORD reason) {
    if (reason == DLL_PROCESS_ATTACH) {
        ModuleState* state = CurrentModuleState();
        state->classInit = state->classList;
        state->classList = nullptr;
        state->factoryInit = state->factoryList;
        state->factoryList = nullptr;
        preparedState = state;
    }
    return TRUE;
}

// A refused load must not cost the host its registrations: the lists the hook set aside go back.
void RestoreModuleState() {
    preparedState->classList = preparedState->classInit;
    preparedState->factoryList = preparedState->factoryInit;
}

}  // namespace

// The C runtime's own entry for a DLL, which starts the runtime and then calls DllMain.
extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

// The module's entry point, set at link time.
extern "C" BOOL WINAPI QuorvelEntry(HANDLE instance, DWORD reason, LPVOID reserved) {
    return PrepareModuleState(reason) && DllMainCRTStartup(instance, reason, reserved);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            if (!InitExtensionModule(&extensionRecord, instance)) {
                RestoreModuleState();
                return FALSE;
            }
            // Without the memory the module still works; it is only missing from the library's list.
            if (void* memory = ClassLibraryAllocate(kRegistrationBytes))
                ConstructExtensionLibrary(memory, &extensionRecord, 0);
            return TRUE;
        case DLL_PROCESS_DETACH:
            TermExtensionModule(&extensionRecord, 0);
            return TRUE;
        default:
            return TRUE;
    }
}
