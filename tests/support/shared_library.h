// Loading a shared library and finding its functions the way a host does: dlopen on POSIX
// systems, LoadLibrary on Windows. Both abort the test run with the system's reason when they fail.
#pragma once

namespace kelnf::test {

void *LoadSharedLibrary(const char *path);
void *FindSymbol(void *library, const char *name);

} // namespace kelnf::test
