// The operators' page as an output of serve: each round of looks is queued for the page's own
// thread, which makes the site's picture (AlarmBoard) and hands what changed to every live page.
// A page that cannot keep up never holds the look loop: past the queue's room, rounds are
// counted, not kept, and the next round's image puts the picture right again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kelhost/gateway/look_output.h"
#include "kelhost/gateway/queued_output.h"
#include "kelhost/web/alarm_board.h"
#include "kelhost/web/web_server.h"

namespace kelhost {

class WebOutput : public LookOutput {
  public:
    // Rounds kept waiting at most.
    static constexpr std::size_t kRoundsKept = 64;

    WebOutput(WebServer &server, AlarmBoard board, std::function<void(const std::string &)> print);

    void Take(const PanelLook &look) override { TakeRound({look}); }
    void TakeRound(const std::vector<PanelLook> &looks) override;
    bool Alive(std::chrono::steady_clock::duration limit) override { return queue_.Alive(limit); }
    void End() override { queue_.Stop(std::chrono::milliseconds(1000)); }

  private:
    struct Round {
        std::vector<PanelLook> looks;
        std::string time;
    };
    void Write(std::vector<Round> &rounds, uint64_t dropped);

    WebServer &server_;
    AlarmBoard board_; // on the queue's thread alone
    std::function<void(const std::string &)> print_;
    QueuedOutput<Round> queue_; // last: its thread ends before the rest goes
};

} // namespace kelhost
