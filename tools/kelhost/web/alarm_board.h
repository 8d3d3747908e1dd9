// The site as the operators' page shows it: for each panel its link, its counts and the words
// that ask for attention, each as a row of its group (a fire alarm, a pre-alarm, a trouble)
// with the label the panel's record gave it, its state, when it first came and last changed,
// and whether the panel says it is acknowledged. Made from the looks every output takes; what
// changed goes to the page as one message per panel.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kelhost/gateway/panel_look.h"

namespace kelhost {

// One message to every live page: `key` names what it shows ("site", "panel east"); a newer
// message of the same key takes the place of one not yet sent.
struct BoardMessage {
    std::string key;
    std::shared_ptr<const std::string> text; // the server-sent event, "event: ...\ndata: ...\n\n"
};

class AlarmBoard {
  public:
    // `commandsOf`: the commands a panel's file allows now, by its name.
    AlarmBoard(std::string siteName, std::function<std::set<std::string>(const std::string &)> commandsOf);

    // One round of looks, one a panel, at `now` (UTC, the journal's form): the messages for what
    // changed, the site's first when its panels changed.
    std::vector<BoardMessage> TakeRound(const std::vector<PanelLook> &looks, const std::string &now);

    // Every message a page needs to show the site as it is now, the site's first.
    std::vector<BoardMessage> Whole() const;

  private:
    // The three groups, in the order a fire display lists them.
    static constexpr int kGroups = 3;
    struct Word {
        uint16_t value = 0;
        std::string label;
        std::array<std::string, kGroups> first; // when the word came into each group
        std::string last;                       // when it last changed
        bool restored = false;
    };
    struct Panel {
        std::string name; // as the page names it: the panel's name, or its port served alone
        std::string port;
        std::string link;
        std::set<std::string> commands;
        std::shared_ptr<const KnownWords> restored;
        std::map<std::string, Word> words; // the words not zero, by address
        ImageSnapshot seen;                // the image as the last look served it
        std::shared_ptr<const std::string> message;
    };

    // Takes one look into `panel`; true when what the page shows of it changed.
    bool Take(Panel &panel, const PanelLook &look, const std::string &now);
    std::shared_ptr<const std::string> PanelMessage(const Panel &panel) const;
    std::shared_ptr<const std::string> SiteMessage() const;

    const std::string siteName_;
    const std::function<std::set<std::string>(const std::string &)> commandsOf_;
    std::vector<std::string> order_; // the panels, in the site's order
    std::map<std::string, Panel> panels_;
    std::shared_ptr<const std::string> siteMessage_;
};

} // namespace kelhost
