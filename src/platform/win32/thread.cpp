#include "platform/thread.h"

#include <process.h>
#include <windows.h>

#include <new>

#include "platform/native.h"
#include "platform/win32/kernel32.h"

namespace vyx::platform {
namespace {

// A thread needs the loader's lock to exit. A host that stops the kit while it unloads a DLL holds that
// lock, and would wait for ever for a thread that has nothing left to do.
constexpr DWORD kThreadExitWaitMs = 1000;

constexpr int kSystemThreadNameSize = 64;  // ample for any of ours

unsigned __stdcall thread_entry(void* runnable) {
    static_cast<Runnable*>(runnable)->run();
    return 0;
}

// A thread that was left to finish must still have code to run after a FreeLibrary.
void pin_module() {
    static constinit LONG pinned = 0;
    if (InterlockedExchange(&pinned, 1) != 0) return;
    HMODULE module;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<const char*>(&pinned), &module);
}

}  // namespace

Mutex::Mutex() {
    InitializeCriticalSection(native_as<CRITICAL_SECTION>(native_));
}

Mutex::~Mutex() {
    DeleteCriticalSection(native_as<CRITICAL_SECTION>(native_));
}

void Mutex::lock() {
    EnterCriticalSection(native_as<CRITICAL_SECTION>(native_));
}

void Mutex::unlock() {
    LeaveCriticalSection(native_as<CRITICAL_SECTION>(native_));
}

Event::Event() {
    const HANDLE event = CreateEventA(nullptr, /*manual reset*/ TRUE, /*set*/ FALSE, nullptr);
    if (!event) throw std::bad_alloc();
    *native_as<HANDLE>(native_) = event;
}

Event::~Event() {
    CloseHandle(*native_as<HANDLE>(native_));
}

void Event::set() {
    SetEvent(*native_as<HANDLE>(native_));
}

bool Event::wait(int ms) const {
    return WaitForSingleObject(*native_as<HANDLE>(native_), ms < 0 ? INFINITE : ms) == WAIT_OBJECT_0;
}

std::optional<ThreadHandle> thread_start(Runnable& runnable, size_t stack_size) {
    pin_module();
    const uintptr_t thread = _beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_entry,
                                            &runnable, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) return std::nullopt;
    return ThreadHandle{thread};
}

void thread_join(ThreadHandle thread) {
    WaitForSingleObject(reinterpret_cast<HANDLE>(thread), kThreadExitWaitMs);
    thread_detach(thread);
}

void thread_detach(ThreadHandle thread) {
    CloseHandle(reinterpret_cast<HANDLE>(thread));
}

void thread_set_name(const char* name) {
    const auto describe = find_in_kernel32<HRESULT(WINAPI*)(HANDLE, const wchar_t*)>("SetThreadDescription");
    wchar_t wide[kSystemThreadNameSize];
    if (describe && MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, kSystemThreadNameSize) > 0) {
        describe(GetCurrentThread(), wide);
    }
}

void sleep_ms(int ms) {
    Sleep(ms < 0 ? 0 : ms);
}

}  // namespace vyx::platform
