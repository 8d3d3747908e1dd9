// A fuzz target's own check: a property that fails ends the process, as libFuzzer and the
// seeds' replay take a finding.
#pragma once

#include <cstdlib>

#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            std::abort();                                                                                              \
    } while (false)
