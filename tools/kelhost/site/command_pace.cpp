/*
 * Paces commands with a WriteRate that allows perSecond a second and a burst of as many. Refusals
 * are counted along with up to three distinct source names. TakeRefusals reports and resets them
 * once the first is a second old. lock_ guards everything except perSecond_, which is atomic so
 * perSecond() can be read without the lock.
 */
#include "kelhost/site/command_pace.h"

#include <algorithm>

namespace kelhost {

// perSecond_ is declared before rate_, so rate_ is built from the clamped value: 0 or less becomes
// 1.
CommandPace::CommandPace(int perSecond, Clock::time_point now)
    : perSecond_(std::max(perSecond, 1)), rate_(perSecond_, perSecond_, now) {}

void CommandPace::SetPerSecond(int perSecond, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock_);
    perSecond_ = std::max(perSecond, 1);
    // The old rate's state is discarded, while refusal counts are left alone.
    rate_ = WriteRate(perSecond_, perSecond_, now);
}

bool CommandPace::Take(const std::string &source, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock_);
    if (rate_.Take(now))
        return true;
    // firstRefused_ is set only by the first refusal since the last report; the one-second age
    // counts from it.
    if (refused_++ == 0)
        firstRefused_ = now;
    const auto named = sources_.begin() + static_cast<std::ptrdiff_t>(namedSources_);
    // Only sources not already named are added, and a fourth distinct source just sets
    // otherSources_.
    if (std::find(sources_.begin(), named, source) == named) {
        if (namedSources_ < kNamedSources)
            sources_[namedSources_++] = source;
        else
            otherSources_ = true;
    }
    return false;
}

bool CommandPace::TakeRefusals(Clock::time_point now, bool whateverTheirAge, CommandRefusals &refusals) {
    std::lock_guard<std::mutex> hold(lock_);
    // If the first refusal came at t, a call at t+0.4s returns false and one at t+1s reports.
    if (refused_ == 0 || (!whateverTheirAge && now - firstRefused_ < std::chrono::seconds(1)))
        return false;
    refusals.count = refused_;
    refusals.sources.clear();
    for (std::size_t i = 0; i < namedSources_; ++i)
        refusals.sources += (i == 0 ? "" : ", ") + sources_[i];
    if (otherSources_)
        refusals.sources += " and others";
    // firstRefused_ is not cleared here; the next first refusal overwrites it.
    refused_ = 0;
    namedSources_ = 0;
    otherSources_ = false;
    return true;
}

std::string OverPaceText(int perSecond) {
    return "over the pace of " + std::to_string(perSecond) + (perSecond == 1 ? " command" : " commands") +
           " a second";
}

std::string RefusalsText(const CommandRefusals &refusals, int perSecond) {
    return std::to_string(refusals.count) + (refusals.count == 1 ? " command" : " commands") +
           " refused in the last second: over the pace of " + std::to_string(perSecond) + " a second";
}

} // namespace kelhost
