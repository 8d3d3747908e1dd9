// Whether this Windows program runs under wine, which does not enforce everything Windows does.
#pragma once

#include <windows.h>

namespace kelnf::test {

// Wine's ntdll carries functions of its own that Windows' does not.
inline bool UnderWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace kelnf::test
