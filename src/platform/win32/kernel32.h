#pragma once

#include <windows.h>

namespace vyx::platform {

// For a function that older systems lack: importing it would keep the library from loading there.
template <class Function>
Function find_in_kernel32(const char* name) {
    const FARPROC found = GetProcAddress(GetModuleHandleA("Kernel32.dll"), name);
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

}  // namespace vyx::platform
