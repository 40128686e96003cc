// SPDX-License-Identifier: MIT
// mfcce300.dll for the tests: the class library's five routines with the meanings the module
// relies on, and a log of every call to them.
#define QUORVEL_CLASS_LIBRARY_ITSELF
#include "class_library_stand_in.h"

#include <windows.h>

#include <cstring>

namespace {

// The library's state: the fields the module knows first, then some of the library's own.
struct FullModuleState {
    ModuleState shared;
    void* ownFields[4];
};

constexpr int kMostCalls = 64;

FullModuleState moduleState;
StandInCall calls[kMostCalls];
int callCount = 0;
bool failNextInit = false;
bool failNextAllocation = false;

// Stand for the host's registered classes and factories; only their addresses matter.
int hostClasses;
int hostFactories;

alignas(16) unsigned char registrationMemory[kMostCalls][64];
int allocations = 0;

StandInCall* Log(int ordinal) {
    StandInCall* call = &calls[callCount < kMostCalls ? callCount++ : kMostCalls - 1];
    *call = StandInCall{};
    call->ordinal = ordinal;
    call->state = moduleState.shared;
    return call;
}

}  // namespace

extern "C" int InitExtensionModule(void* record, HINSTANCE instance) {
    StandInCall* call = Log(655);
    call->record = record;
    call->instance = instance;
    const auto* bytes = static_cast<const unsigned char*>(record);
    call->recordWasZero = true;
    for (std::size_t i = 0; i < sizeof(ExtensionRecord); ++i) call->recordWasZero &= bytes[i] == 0;
    if (failNextInit) {
        failNextInit = false;
        return 0;
    }
    // As the real library does: the module's own lists go into its record and the host's come back.
    auto* fields = static_cast<ExtensionRecord*>(record)->fields;
    fields[0] = instance;
    fields[1] = moduleState.shared.classList;
    fields[2] = moduleState.shared.factoryList;
    moduleState.shared.classList = moduleState.shared.classInit;
    moduleState.shared.factoryList = moduleState.shared.factoryInit;
    return 1;
}

extern "C" void* ClassLibraryAllocate(std::size_t bytes) {
    StandInCall* call = Log(315);
    call->bytes = bytes;
    if (failNextAllocation || bytes > sizeof registrationMemory[0] || allocations == kMostCalls) {
        failNextAllocation = false;
        return nullptr;
    }
    call->memory = registrationMemory[allocations++];
    return call->memory;
}

extern "C" void* ConstructExtensionLibrary(void* memory, void* record, int flag) {
    StandInCall* call = Log(88);
    call->memory = memory;
    call->record = record;
    call->flag = flag;
    std::memcpy(memory, &record, sizeof record);
    return memory;
}

extern "C" void TermExtensionModule(void* record, int flag) {
    StandInCall* call = Log(699);
    call->record = record;
    call->flag = flag;
}

extern "C" ModuleState* CurrentModuleState() {
    Log(644);
    return &moduleState.shared;
}

extern "C" void StandInReset() {
    callCount = 0;
    failNextInit = false;
    failNextAllocation = false;
    moduleState = FullModuleState{};
    moduleState.shared.classList = &hostClasses;
    moduleState.shared.factoryList = &hostFactories;
}

extern "C" ModuleState* StandInState() { return &moduleState.shared; }

extern "C" int StandInCallCount() { return callCount; }

extern "C" const StandInCall* StandInCallAt(int index) { return &calls[index]; }

extern "C" void StandInFailNextInit() { failNextInit = true; }

extern "C" void StandInFailNextAllocation() { failNextAllocation = true; }
