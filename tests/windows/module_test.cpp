// SPDX-License-Identifier: MIT
// QUORVEL.dll as a Windows host meets it: loaded and unloaded here, against the stand-in class
// library, with its exports and resources read through the system's own functions.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <vector>

#include "bmp_fixture.h"
#include "class_library_stand_in.h"
#include "library_lines.h"
#include "quorvel.h"
#include "windows_fixture.h"

namespace {

using Entry = int (*)(const QuorvelChar*, const QuorvelChar*);

std::wstring ModulePath() { return ProgramFolder() + L"QUORVEL.dll"; }

std::vector<StandInCall> Calls() {
    std::vector<StandInCall> calls;
    for (int i = 0; i < StandInCallCount(); ++i) calls.push_back(*StandInCallAt(i));
    return calls;
}

std::vector<int> Ordinals() {
    std::vector<int> ordinals;
    for (const StandInCall& call : Calls()) ordinals.push_back(call.ordinal);
    return ordinals;
}

// Whether address lies in the module's mapped image, where its static data is.
bool InsideImage(HMODULE module, const void* address) {
    // The handle of a module loaded to run is the address its image is mapped at, so the headers
    // can be read straight from it: e_lfanew is the offset of the NT headers, and SizeOfImage the
    // mapped length. A handle from LOAD_LIBRARY_AS_DATAFILE is not such an address and must not be
    // passed here.
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const auto* at = static_cast<const unsigned char*>(address);
    return at >= base && at < base + headers->OptionalHeader.SizeOfImage;
}

class ModuleLoad : public testing::Test {
protected:
    void SetUp() override { StandInReset(); }
};

TEST_F(ModuleLoad, RegistersWithTheClassLibraryAndEndsTheRegistrationOnUnload) {
    // A copy, not the pointer: the module changes this state while it loads, and the values from
    // before are what the record is compared with.
    const ModuleState host = *StandInState();
    const HMODULE module = LoadLibraryW(ModulePath().c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    // Asserted, since the indexes below rely on four calls in this order: calls[1] is 655,
    // calls[2] is 315 and calls[3] is 88.
    ASSERT_EQ(Ordinals(), (std::vector<int>{644, 655, 315, 88}));
    const std::vector<StandInCall> calls = Calls();

    // The hook ran first and had set the host's lists aside when the record was initialised.
    const StandInCall& init = calls[1];
    EXPECT_EQ(init.state.classList, nullptr);
    EXPECT_EQ(init.state.classInit, host.classList);
    EXPECT_EQ(init.state.factoryList, nullptr);
    EXPECT_EQ(init.state.factoryInit, host.factoryList);

    EXPECT_EQ(init.instance, module);
    // The record is static data of the module, not a heap block, so on a fresh load it is zero
    // until something writes to it.
    EXPECT_TRUE(init.recordWasZero);
    EXPECT_TRUE(InsideImage(module, init.record));

    EXPECT_EQ(calls[2].bytes, 64u);
    // Without this check the next comparison would also hold for two null pointers. Together they
    // show that call 88 was given the very block that call 315 returned.
    ASSERT_NE(calls[2].memory, nullptr);
    EXPECT_EQ(calls[3].memory, calls[2].memory);
    EXPECT_EQ(calls[3].record, init.record);
    EXPECT_EQ(calls[3].flag, 0);

    // The detach runs inside FreeLibrary. Afterwards the image is unmapped, so init.record may
    // only be compared as an address, never followed; init itself refers to the copy in calls and
    // stays valid.
    ASSERT_TRUE(FreeLibrary(module));
    ASSERT_EQ(Ordinals(), (std::vector<int>{644, 655, 315, 88, 699}));
    EXPECT_EQ(Calls()[4].record, init.record);
    EXPECT_EQ(Calls()[4].flag, 0);
}

TEST_F(ModuleLoad, AFailedInitRefusesTheLoadAndConstructsNothing) {
    const ModuleState host = *StandInState();
    // Must be set before the load, because initialisation runs inside LoadLibraryW.
    StandInFailNextInit();
    EXPECT_EQ(LoadLibraryW(ModulePath().c_str()), nullptr);
    // This is the loader's error for an entry point that returned FALSE on attach. A missing file
    // or dependency would give another code, so the test can't pass for that reason.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    // The refused module still gets its detach, which the class library ignores for a record it
    // never registered.
    EXPECT_EQ(Ordinals(), (std::vector<int>{644, 655, 699}));
    // The host keeps the classes and factories it had registered.
    EXPECT_EQ(StandInState()->classList, host.classList);
    EXPECT_EQ(StandInState()->factoryList, host.factoryList);

    // The module is not left half-loaded: the next load starts afresh.
    StandInReset();
    const HMODULE module = LoadLibraryW(ModulePath().c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Ordinals(), (std::vector<int>{644, 655, 315, 88}));
    // A zero record shows that the image was mapped anew; one still loaded would have kept its
    // static data from the first attempt.
    EXPECT_TRUE(Calls()[1].recordWasZero);
    FreeLibrary(module);
}

TEST_F(ModuleLoad, LoadsWithoutARegistrationObjectWhenThereIsNoMemory) {
    StandInFailNextAllocation();
    const HMODULE module = LoadLibraryW(ModulePath().c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    // Call 88 needs the block that 315 failed to give, so it is left out. The load still succeeds,
    // the export can be found, and the unload still makes call 699.
    EXPECT_EQ(Ordinals(), (std::vector<int>{644, 655, 315}));
    EXPECT_NE(GetProcAddress(module, "ROZOzivode"), nullptr);
    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(Ordinals(), (std::vector<int>{644, 655, 315, 699}));
}

TEST_F(ModuleLoad, ThreadsStartingAndEndingCallNothing) {
    const HMODULE module = LoadLibraryW(ModulePath().c_str());
    ASSERT_NE(module, nullptr);
    // The loader can notify a module of every thread that starts or ends, so the count after
    // loading is the baseline that the thread must leave unchanged.
    const int afterLoad = StandInCallCount();
    const HANDLE thread = CreateThread(
        nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The handle is signalled only once the thread has ended, by when its notifications have been
    // delivered and the count is final.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(StandInCallCount(), afterLoad);
    FreeLibrary(module);
}

TEST(ModuleExports, OneFunctionByNameAndByOrdinalOne) {
    const HMODULE module = LoadLibraryW(ModulePath().c_str());
    ASSERT_NE(module, nullptr);
    const FARPROC byName = GetProcAddress(module, "ROZOzivode");
    EXPECT_NE(byName, nullptr);
    // MAKEINTRESOURCEA carries the ordinal in the pointer's low word, where GetProcAddress takes
    // it for a number and not a name.
    EXPECT_EQ(reinterpret_cast<FARPROC>(GetProcAddress(module, MAKEINTRESOURCEA(1))), byName);
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(2)), nullptr);
    // Export names are matched with their case.
    EXPECT_EQ(GetProcAddress(module, "rozozivode"), nullptr);
    FreeLibrary(module);
}

TEST(ModuleExports, CrystallizesAFileNamedOutsideEveryCodePage) {
    const HMODULE module = LoadLibraryW(ModulePath().c_str());
    ASSERT_NE(module, nullptr);
    // FARPROC says nothing of the parameters, so Entry must match the exported function by itself;
    // the compiler can't check it.
    const auto crystallize = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, "ROZOzivode")));
    ASSERT_NE(crystallize, nullptr);

    const std::wstring folder = MakeScratchFolder();
    // Accented Latin letters, Japanese and an emoji that takes two UTF-16 units: no single legacy
    // code page holds them all, so a path narrowed on the way would no longer find the file.
    const std::wstring input = folder + L"\\\u00e1rv\u00edzt\u0171r\u0151-\u65e5\u672c-\U0001F600.bmp";
    const std::wstring output = folder + L"\\\u043c\u043e\u0437\u0430\u0438\u043a\u0430-\U0001F5BC.bmp";
    const Bytes image = MakeBmp({23, 17, 8, 5});
    WriteBytes(input, image);
    int result = 0;
    const std::string line = CaptureStdout([&] { result = crystallize(input.c_str(), output.c_str()); });
    EXPECT_EQ(result, QUORVEL_APPLIED);
    // Standard output is in text mode and the capture is read back as bytes, so the line's newline
    // arrives as CR LF.
    EXPECT_EQ(line, WithCrLf(kApplied));
    EXPECT_TRUE(ReadBytes(output) == ExpectedOutput(image));
    // Just the input and the output: no temporary file stays behind.
    EXPECT_EQ(FolderEntries(folder).size(), 2u);
    RemoveTree(folder);
    FreeLibrary(module);
}

// The module mapped for its resources only: no entry runs, nothing is registered.
class ModuleResources : public testing::Test {
protected:
    void SetUp() override {
        StandInReset();
        module = LoadLibraryExW(ModulePath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr);
    }
    void TearDown() override {
        FreeLibrary(module);
        // Checked after the module is freed, so that a call made by the unload would count too.
        EXPECT_EQ(StandInCallCount(), 0);
    }
    HMODULE module = nullptr;
};

// 1033 is 0x0409, the language that the version record and the type library's lcid give as well.
constexpr WORD kEnglishUnitedStates = 1033;

TEST_F(ModuleResources, VersionRecord) {
    const std::wstring path = ModulePath();
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> record(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, record.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // VerQueryValueW returns pointers into record, so record must outlive fixed, translation and
    // the strings.
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each half packs two 16-bit numbers: 0x00010000 is 1 and 0, 0x00000001 is 0 and 1, which
    // together make the "1, 0, 0, 1" of the strings below.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, 4u);
    EXPECT_EQ(fixed->dwFileType, 2u);
    EXPECT_EQ(fixed->dwFileSubtype, 0u);
    EXPECT_EQ(fixed->dwFileDateMS, 0u);
    EXPECT_EQ(fixed->dwFileDateLS, 0u);

    WORD* translation = nullptr;
    ASSERT_TRUE(
        VerQueryValueW(record.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    // Here the length is in bytes: one pair of 16-bit words, language then code page. Written as
    // hex digits, the pair makes the 040904B0 in the string keys.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04B0);

    const std::map<std::wstring, std::wstring> strings = {
        {L"CompanyName", L""},
        {L"FileDescription", L"Quorvel DLL"},
        {L"FileVersion", L"1, 0, 0, 1"},
        {L"InternalName", L"Quorvel"},
        {L"LegalTrademarks", L""},
        {L"OriginalFilename", L"Quorvel.DLL"},
        {L"ProductName", L"Quorvel Dynamic Link Library"},
        {L"ProductVersion", L"1, 0, 0, 1"},
        {L"OLESelfRegister", L""},
    };
    // Returns false for a key that is absent, so that a missing string is told apart from one that
    // is present but empty.
    auto query = [&](const std::wstring& key, std::wstring* value) {
        wchar_t* text = nullptr;
        UINT characters = 0;
        const std::wstring name = L"\\StringFileInfo\\040904B0\\" + key;
        if (!VerQueryValueW(record.data(), name.c_str(), reinterpret_cast<void**>(&text), &characters)) return false;
        *value = characters == 0 ? L"" : std::wstring(text);
        return true;
    };
    for (const auto& [key, expected] : strings) {
        SCOPED_TRACE(std::string(key.begin(), key.end()));
        std::wstring value;
        ASSERT_TRUE(query(key, &value));
        EXPECT_EQ(value, expected);
    }
    std::wstring copyright;
    ASSERT_TRUE(query(L"LegalCopyright", &copyright));
    // A search from position 0 backwards can match only at the start; the rest of the text is left
    // open.
    EXPECT_EQ(copyright.rfind(L"Copyright", 0), 0u);
}

TEST_F(ModuleResources, AnEmptyTypeLibrary) {
    EXPECT_NE(FindResourceExW(module, L"TYPELIB", MAKEINTRESOURCEW(1), kEnglishUnitedStates), nullptr);

    ITypeLib* library = nullptr;
    // REGKIND_NONE loads the library without writing anything to the registry.
    ASSERT_EQ(LoadTypeLibEx(ModulePath().c_str(), REGKIND_NONE, &library), S_OK);
    EXPECT_EQ(library->GetTypeInfoCount(), 0u);
    TLIBATTR* attributes = nullptr;
    ASSERT_EQ(library->GetLibAttr(&attributes), S_OK);
    const GUID expected = {0x412734a4, 0x87d9, 0x4c44, {0x9e, 0x40, 0x9e, 0xbd, 0x1e, 0x19, 0x67, 0xcf}};
    EXPECT_TRUE(IsEqualGUID(attributes->guid, expected));
    EXPECT_EQ(attributes->lcid, 0x0409u);
    EXPECT_EQ(attributes->wMajorVerNum, 1);
    EXPECT_EQ(attributes->wMinorVerNum, 0);
    // The attributes belong to the library and go back through it, so this comes before Release.
    library->ReleaseTLibAttr(attributes);
    BSTR name = nullptr;
    // Index -1 asks for the library's own name instead of that of a type in it. The caller owns
    // the returned BSTR.
    ASSERT_EQ(library->GetDocumentation(-1, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::wstring(name), L"Quorvel");
    SysFreeString(name);
    library->Release();
}

TEST_F(ModuleResources, OneString) {
    // Strings are stored sixteen to a block; 101 is in block 7.
    EXPECT_NE(FindResourceExW(module, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(101 / 16 + 1), kEnglishUnitedStates),
              nullptr);
    wchar_t text[128];
    ASSERT_GT(LoadStringW(module, 101, text, 128), 0);
    EXPECT_EQ(std::wstring(text), L"Windows sockets initialization failed.");
    // Block 7 holds 96 to 111, so 100 and 102 fall in the block that exists, but their places are
    // empty and LoadStringW returns 0.
    EXPECT_EQ(LoadStringW(module, 100, text, 128), 0);
    EXPECT_EQ(LoadStringW(module, 102, text, 128), 0);
}

}  // namespace
