/*
 * Implements the helpers with dlopen and dlsym. Any failure prints dlerror's reason to standard
 * error and aborts, so callers never get a null back.
 */
#include "support/shared_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace kelnf::test {

void *LoadSharedLibrary(const char *path) {
    // RTLD_NOW binds every undefined symbol at load, so a library with an unresolved reference
    // fails here rather than at a later call.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        std::abort();
    }
    return handle;
}

void *FindSymbol(void *library, const char *name) {
    void *symbol = dlsym(library, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "missing symbol %s: %s\n", name, dlerror());
        std::abort();
    }
    return symbol;
}

} // namespace kelnf::test
