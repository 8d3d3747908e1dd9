/*
 * Couples the look loop to the web server. TakeRound stamps each round with the UTC clock and puts
 * it on a bounded queue. The queue's thread calls Write with the rounds it holds, which runs them
 * in order through AlarmBoard and publishes every resulting message to the server in one batch.
 */
#include "kelhost/web/web_output.h"

#include <utility>

#include "kelhost/model/clock_text.h"

namespace kelhost {

WebOutput::WebOutput(WebServer &server, AlarmBoard board, std::function<void(const std::string &)> print)
    : server_(server), board_(std::move(board)), print_(std::move(print)),
      queue_(kRoundsKept, [this](std::vector<Round> &rounds, uint64_t dropped) { Write(rounds, dropped); }) {}

void WebOutput::TakeRound(const std::vector<PanelLook> &looks) { queue_.Put(Round{looks, UtcClockText()}); }

void WebOutput::Write(std::vector<Round> &rounds, uint64_t dropped) {
    if (dropped > 0 && print_)
        print_("web: the page fell " + std::to_string(dropped) + " round" + (dropped == 1 ? "" : "s") +
               " of looks behind; it shows the next as it is");
    std::vector<BoardMessage> messages;
    for (Round &round : rounds)
        for (BoardMessage &message : board_.TakeRound(round.looks, round.time))
            messages.push_back(std::move(message));
    server_.Publish(std::move(messages));
}

} // namespace kelhost
