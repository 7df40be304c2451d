// The registry of built-in modules.
#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"

namespace {

// The value 42 lets the test prove, by calling the pointer it looked up, that the lookup found
// this function.
int Answer() { return 42; }
int Other() { return 7; }

// Export names are matched with their case, so a lookup of "answer" misses the first entry.
const K_BuiltinExport kFakeExports[] = {
    {"Answer", reinterpret_cast<K_PROC>(&Answer)},
    {"Other", reinterpret_cast<K_PROC>(&Other)},
};
// The last field is the number of entries in the export table, which has no terminating entry; it
// must follow changes to kFakeExports.
const K_BuiltinModule kFake = {"fakemod.dll", kFakeExports, 2};
// Starts at the second table entry with a count of 1, so this version exports Other but not
// Answer. Its upper-case name still has to match "fakemod.dll".
const K_BuiltinModule kFakeV2 = {"FAKEMOD.DLL", kFakeExports + 1, 1};

TEST(KernelModule, LookupByNameAndExport) {
    K_RegisterBuiltinModule(&kFake);
    // First of three successful loads that yield the same handle; each adds a reference that the
    // test gives back further down.
    K_HMODULE m = K_LoadLibraryA("FakeMod.DLL");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(K_LoadLibraryA("C:\\Windows\\System32\\fakemod.dll"), m);
    EXPECT_EQ(K_LoadLibraryA("fakemod"), m);  // ".dll" is implied
    auto answer = reinterpret_cast<int (*)()>(K_GetProcAddress(m, "Answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(K_GetProcAddress(m, "answer"), nullptr);  // export names keep their case
    EXPECT_EQ(K_GetProcAddress(m, "Missing"), nullptr);
    EXPECT_EQ(K_GetProcAddress(nullptr, "Answer"), nullptr);

    EXPECT_EQ(K_LoadLibraryA("fakemod.exe"), nullptr);
    EXPECT_EQ(K_LoadLibraryA("fakemod.dll2"), nullptr);
    EXPECT_EQ(K_LoadLibraryA("dwmapi.dll"), nullptr);
    EXPECT_EQ(K_LoadLibraryA("unknown.dll"), nullptr);
    EXPECT_EQ(K_LoadLibraryA(""), nullptr);

    // Three loads, three frees; then the module is gone.
    EXPECT_TRUE(K_FreeLibrary(m));
    EXPECT_TRUE(K_FreeLibrary(m));
    // Two of the three references are gone, so the handle still resolves exports.
    EXPECT_NE(K_GetProcAddress(m, "Answer"), nullptr);
    EXPECT_TRUE(K_FreeLibrary(m));
    EXPECT_EQ(K_GetProcAddress(m, "Answer"), nullptr);
    EXPECT_FALSE(K_FreeLibrary(m));
    int local = 0;
    EXPECT_FALSE(K_FreeLibrary(&local));

    // Registering again under the same name replaces the module.
    K_RegisterBuiltinModule(&kFakeV2);
    m = K_LoadLibraryA("fakemod.dll");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(K_GetProcAddress(m, "Answer"), nullptr);
    EXPECT_NE(K_GetProcAddress(m, "Other"), nullptr);
    // One load is still outstanding here, yet unregistering ends the handle at once.
    K_UnregisterBuiltinModule("fakemod.dll");
    EXPECT_EQ(K_GetProcAddress(m, "Other"), nullptr);
    EXPECT_EQ(K_LoadLibraryA("fakemod.dll"), nullptr);
}

}  // namespace
