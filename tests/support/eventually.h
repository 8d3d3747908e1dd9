// Waiting for something another thread does, without betting on how long it takes: the limit
// is far beyond any normal delay and only ends a test that would otherwise hang.
#pragma once

#include <chrono>
#include <thread>

namespace kelnf::test {

constexpr std::chrono::milliseconds kPatience{20000};

// True once `condition` holds, looked at every `every`; false after `limit`.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

} // namespace kelnf::test
