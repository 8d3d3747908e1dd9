/*
 * Implements the helpers with LoadLibraryA and GetProcAddress, handing back opaque void pointers.
 * Any failure prints GetLastError's code to standard error and aborts, so callers never get a null
 * back.
 */
#include "support/shared_library.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace kelnf::test {

void *LoadSharedLibrary(const char *path) {
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: error %lu\n", path, GetLastError());
        std::abort();
    }
    return reinterpret_cast<void *>(module);
}

void *FindSymbol(void *library, const char *name) {
    // The void pointer from LoadSharedLibrary is cast back to the HMODULE it started as.
    FARPROC symbol = GetProcAddress(reinterpret_cast<HMODULE>(library), name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "missing symbol %s: error %lu\n", name, GetLastError());
        std::abort();
    }
    return reinterpret_cast<void *>(symbol);
}

} // namespace kelnf::test
