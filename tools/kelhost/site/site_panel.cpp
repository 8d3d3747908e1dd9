/*
 * Runs one panel's channel from a start that may fail and be retried, through commands, to a
 * two-step stop. Look, FirstTry and Update run on the loop's thread and drive the retry schedule
 * (nextTry_, retryDelay_) and the notices queued for the next look. WriteTag and SendTag may come
 * from other threads and meet a stop only through commandLock_ and the running_/stopped_ pair.
 * TryStart builds the channel, watchdog and session before publishing all three under
 * commandLock_. BeginStop must come before FinishStop; Stop and the destructor run both, in that
 * order.
 */
#include "kelhost/site/site_panel.h"

#include <algorithm>
#include <cstdio>

#include "common/line_names.h"
#include "kelhost/channel/port_path.h"

namespace kelhost {
namespace {

// Truncates toward zero: 1.5 s gives 1500 ms, and anything under a millisecond gives 0, which the
// constructor reads as no watchdog period.
std::chrono::milliseconds Milliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

// A port that would not open is tried again this often at first, even where the watchdog is off.
constexpr std::chrono::milliseconds kFirstRetryWithoutWatchdog{5000};

} // namespace

// Members start in declaration order. name_ comes before config_, so it copies from the parameter
// before config is moved, and watchdogSettings_ and pace_ read the moved-in config_. nextTry_ =
// now makes the first try due at once, and the first retry delay is the watchdog period, or 5000
// ms when that is 0.
SitePanel::SitePanel(const DriverLibraries &libraries, LogFeed &log, PanelConfig config, int instance,
                     Clock::time_point now)
    : libraries_(libraries), log_(log), name_(config.name), config_(std::move(config)), instance_(instance),
      watchdogSettings_{Milliseconds(config_.watchdogSeconds), Milliseconds(config_.retryMaxSeconds)},
      pace_(config_.commandRate, now),
      nextTry_(now),
      retryDelay_(watchdogSettings_.period.count() > 0 ? watchdogSettings_.period : kFirstRetryWithoutWatchdog) {}

// A copy taken under configLock_, so a caller on another thread never sees Update's field
// assignments half done.
PanelConfig SitePanel::config() const {
    std::lock_guard<std::mutex> hold(configLock_);
    return config_;
}

namespace {

// The shortest form of the number: 2.5 gives "2.5 s" and 10 gives "10 s".
std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// Local to this file: the commands joined with ", ", or "none" when there are none.
std::string CommandsText(const std::set<std::string> &commands) {
    if (commands.empty())
        return "none";
    std::string text;
    for (const std::string &command : commands)
        text += (text.empty() ? "" : ", ") + command;
    return text;
}

} // namespace

// Each change is measured against a copy taken at the start, and only written into config_ under
// configLock_ at the end. The pace and the watchdog are adjusted when their settings differ; the
// other settings are only stored.
std::vector<std::string> SitePanel::Update(const PanelConfig &next, Clock::time_point now) {
    std::vector<std::string> changed;
    PanelConfig was = config();
    if (next.commands != was.commands)
        changed.push_back("commands " + CommandsText(was.commands) + " -> " + CommandsText(next.commands));
    if (next.unitId != was.unitId)
        changed.push_back("unit_id " + std::to_string(was.unitId) + " -> " + std::to_string(next.unitId));
    // SetPerSecond is called only when the rate really differs, so a reload that keeps the rate
    // leaves the pace alone.
    if (next.commandRate != was.commandRate) {
        changed.push_back("command_rate " + std::to_string(was.commandRate) + " -> " +
                          std::to_string(next.commandRate));
        pace_.SetPerSecond(next.commandRate, now);
    }
    if (next.watchdogSeconds != was.watchdogSeconds)
        changed.push_back("watchdog " + SecondsText(was.watchdogSeconds) + " -> " + SecondsText(next.watchdogSeconds));
    if (next.retryMaxSeconds != was.retryMaxSeconds)
        changed.push_back("retry_max " + SecondsText(was.retryMaxSeconds) + " -> " +
                          SecondsText(next.retryMaxSeconds));
    // Both durations are rebuilt when either one changes, and a running watchdog takes them at
    // once. With no channel running, the new longest retry still caps the retry delay in
    // TryStartIfDue.
    if (next.watchdogSeconds != was.watchdogSeconds || next.retryMaxSeconds != was.retryMaxSeconds) {
        watchdogSettings_ = {Milliseconds(next.watchdogSeconds), Milliseconds(next.retryMaxSeconds)};
        // watchdog_ is set on this thread only: no lock, so no wait for a command under way.
        if (watchdog_)
            watchdog_->Adjust(watchdogSettings_, now);
    }
    std::lock_guard<std::mutex> hold(configLock_);
    config_.commands = next.commands;
    config_.unitId = next.unitId;
    config_.commandRate = next.commandRate;
    config_.watchdogSeconds = next.watchdogSeconds;
    config_.retryMaxSeconds = next.retryMaxSeconds;
    config_.line = next.line;
    return changed;
}

SitePanel::~SitePanel() {
    bool removed = false;
    Stop(removed);
}

bool SitePanel::TryStart(std::string &reason) {
    // noDevice_ keeps this try's outcome for StartNow: it is true only when the path leads to no
    // device.
    PortName port = ResolvePortPath(config_.port);
    noDevice_ = !port.ok;
    if (!port.ok) {
        reason = port.error;
        return false;
    }
    auto channel = std::make_unique<DriverChannel>(libraries_, instance_);
    // Stop bits and parity start at 0 and are filled by the two calls below through their out
    // parameters; their results are not tested here.
    LineSettings line{static_cast<uint16_t>(config_.baud), static_cast<uint16_t>(config_.dataBits), 0, 0};
    tools::StopBitsCode(config_.stopBits, line.stopBits); // checked as the file was read
    tools::ParityCode(config_.parity, line.parity);
    const int32_t result = channel->Start(port.name, line, config_.timeout);
    // Any result other than KEL_RESULT_DONE fails the start. The channel made above is freed on
    // return, and nothing has been published.
    if (result != KEL_RESULT_DONE) {
        reason = "the driver could not start a channel on " + port.name + ": result " + std::to_string(result) +
                 (port.note.empty() ? "" : " (" + port.note + ")");
        return false;
    }
    // The configured port follows in parentheses only when resolving changed its name.
    log_.Add("kelhost: " + PanelLine(config_.name, "started client " + channel->clientName() + " on " + port.name +
                                                       (port.name == config_.port ? "" : " (" + config_.port + ")")));
    // The receive thread takes no byte in its first second: no record comes before the feed.
    const int32_t attached = channel->AttachEventFeed();
    // Without the feed, the session is built with fed false, and BeginStop then skips detaching
    // it.
    const bool fed = attached == KEL_RESULT_DONE;
    if (!fed)
        log_.Add("kelhost: " + PanelLine(config_.name, "the driver did not attach the event feed (operation 16, "
                                                       "result " + std::to_string(attached) +
                                                       "): changes are read from the image"));
    auto watchdog = std::make_unique<LinkWatchdog>(*channel, config_.port, watchdogSettings_, Clock::now());
    auto session = std::make_unique<MonitorSession>(*channel, log_, *watchdog, config_.port, fed, false);
    // Everything is built before the lock. A command waiting on commandLock_ therefore meets
    // either no channel or all three parts with running_ true.
    std::lock_guard<std::mutex> hold(commandLock_);
    channel_ = std::move(channel);
    watchdog_ = std::move(watchdog);
    session_ = std::move(session);
    running_ = true;
    return true;
}

void SitePanel::TryStartIfDue(Clock::time_point now) {
    // A panel that runs, has been stopped, or is not yet due is left alone. nextTry_ is the
    // constructor's now at first, so the first call with a later time tries.
    if (running_ || stopped_ || now < nextTry_)
        return;
    std::string reason;
    // A success that follows a failure queues a notice; a first-time success queues none.
    if (TryStart(reason)) {
        if (!lastFailure_.empty())
            notices_.push_back("port opened: the panel's channel started on " + channel_->portName());
        lastFailure_.clear();
        return;
    }
    // The delay doubles up to a ceiling. With a 5000 ms period and a 60000 ms longest retry, the
    // waits run 5000, 10000, 20000, 40000, 60000, 60000 ms. A longest retry below the current
    // delay, 0 included, keeps the delay where it is rather than shrinking it.
    nextTry_ = now + retryDelay_;
    retryDelay_ = std::min(retryDelay_ * 2, std::max(watchdogSettings_.longestRetry, retryDelay_));
    // Said once per reason: a device may stay away a long time.
    if (reason != lastFailure_)
        notices_.push_back("port not opened: " + reason + "; trying again");
    lastFailure_ = reason;
}

bool SitePanel::StartNow(std::string &reason, bool &noDevice) {
    // Cleared first, so a later success in TryStartIfDue queues no "port opened" notice for
    // failures from before this call.
    lastFailure_.clear();
    // Also true for a panel already running or already stopped; noDevice is written only on
    // failure.
    if (!running_ && !stopped_ && !TryStart(reason)) {
        noDevice = noDevice_;
        return false;
    }
    return true;
}

void SitePanel::FirstTry(Clock::time_point now, bool restarted) {
    TryStartIfDue(now);
    // The notice is queued only when this try started the channel.
    if (restarted && running_)
        notices_.push_back("started again on " + channel_->portName() +
                           " with the site's file's new settings");
}

PanelLook SitePanel::Look(Clock::time_point now) {
    TryStartIfDue(now);
    PanelLook look;
    if (running_) {
        // A running panel's look comes from its session. Otherwise the port shown is the
        // configured one, not a resolved name.
        look = session_->Look();
    } else {
        look.port = config_.port;
        look.linkOk = false;
        look.portOpen = false;
    }
    look.name = config_.name;
    // Stored in the atomic so that LinkUp may be read from other threads.
    linkUp_ = running_ && look.linkOk;
    // The panel's own notices go ahead of the session's link notices, and each one is shown in one
    // look only.
    look.linkNotices.insert(look.linkNotices.begin(), notices_.begin(), notices_.end());
    notices_.clear();
    return look;
}

int32_t SitePanel::WriteTag(const std::string &address, uint16_t value, const std::string &source,
                            std::string &text) {
    // The pace comes first, outside commandLock_, so a refused command never waits for one under
    // way.
    if (!TakePace(source, "write " + std::to_string(value) + " to " + address, text))
        return kCommandOverPace;
    return SendTag(address, value, source, text);
}

bool SitePanel::TakePace(const std::string &source, const std::string &what, std::string &text) {
    // Counted against Clock::now(), not against a time from the caller.
    if (pace_.Take(source, Clock::now()))
        return true;
    text = PanelLine(name_, source + ": " + what + " refused: " + OverPaceText(pace_.perSecond()));
    return false;
}

int32_t SitePanel::SendTag(const std::string &address, uint16_t value, const std::string &source,
                           std::string &text) {
    // Held while the session writes, so BeginStop waits for this command, and once stopped_ is set
    // no command reaches the session.
    std::lock_guard<std::mutex> hold(commandLock_);
    if (!running_ || stopped_) {
        text = PanelLine(name_, source + " wrote " + address + " = " + std::to_string(value) +
                                    ": not sent, the panel's channel is not running");
        return KEL_RESULT_FAILED;
    }
    const int32_t result = session_->WriteTag(address, value, source, text);
    // The session's text is prefixed with the panel's name, whatever the result.
    text = PanelLine(name_, text);
    return result;
}

PanelLook SitePanel::Stop(bool &removed) {
    // Both halves run in order on one thread; SiteReload calls them separately across many panels.
    PanelLook last = BeginStop();
    removed = FinishStop();
    return last;
}

PanelLook SitePanel::BeginStop() {
    PanelLook last;
    last.port = config_.port;
    last.name = config_.name;
    last.linkOk = false;
    // stopped_ is set under the lock, after any command under way. From here SendTag refuses and
    // TryStartIfDue no longer tries. A second call finds stopped_ set and returns the plain look.
    std::unique_lock<std::mutex> hold(commandLock_);
    const bool wasRunning = running_ && !stopped_;
    stopped_ = true;
    hold.unlock();
    if (!wasRunning)
        return last;
    // The feed is detached before the last look, so that look holds the feed's final entries. The
    // name is then set again, as Look does.
    if (session_->fed()) {
        session_->DetachFeed();
        last = session_->Look();
        last.name = config_.name;
    }
    // This only asks the receive thread to stop; FinishStop is the call that waits for it.
    channel_->AskToStop();
    return last;
}

// Returns true with no channel: a panel that never started has no driver client to remove.
bool SitePanel::FinishStop() { return channel_ ? channel_->FinishStop() : true; }

} // namespace kelhost
