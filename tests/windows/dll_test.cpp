// What a host's process sees of the kit's DLL around the calls it makes.
#include <windows.h>

// Only after windows.h, which it needs.
#include <tlhelp32.h>

#include "support/support.h"

namespace vyx {
namespace {

int thread_count() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
    THREADENTRY32 thread{.dwSize = sizeof(THREADENTRY32)};
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread)) {
        count += thread.th32OwnerProcessID == GetCurrentProcessId();
    }
    CloseHandle(snapshot);
    return count;
}

TEST(Dll, LoadingStartsNothingAndAnIdleKitUnloads) {
    const int threads = thread_count();
    ASSERT_GE(threads, 1);
    const HMODULE dll = LoadLibraryW(L"vyxadk.dll");
    ASSERT_TRUE(dll);
    EXPECT_EQ(thread_count(), threads);

    using Verify = int(__cdecl*)(const char*);
    const auto verify =
        reinterpret_cast<Verify>(reinterpret_cast<void (*)()>(GetProcAddress(dll, "vyxc_verify_eid")));
    ASSERT_TRUE(verify);
    EXPECT_EQ(verify(nullptr), -1);
    EXPECT_EQ(thread_count(), threads);

    EXPECT_TRUE(FreeLibrary(dll));
    EXPECT_EQ(GetModuleHandleW(L"vyxadk.dll"), nullptr) << "nothing had pinned it";
}

}  // namespace
}  // namespace vyx
