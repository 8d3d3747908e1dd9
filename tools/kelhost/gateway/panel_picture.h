// What serve shows of one panel, the same on every output: the driver's image, with the words
// known from before a restart laid over it until the panel confirms them. The panel has no way
// to be asked for its state again, so a word standing when serve stopped (or the panel's line
// was started again) stays served, marked restored, rather than read as zero.
//
// A restored word ends when the panel sends a record for it (its value is then the driver's),
// or when "SYSTEM RESET" or "ALL SYSTEMS NORMAL" comes, which ends every one of the panel's
// restored words as its own records do. Without the feed, a change of the word in the driver's
// image confirms it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "kelhost/gateway/panel_look.h"
#include "kelhost/model/image_snapshot.h"

namespace kelhost {

class PanelPicture {
  public:
    // Words known from before (the journal's), served as restored from the next look on.
    void Restore(const KnownWords &words);
    // Every word served now becomes restored: the panel's line starts again, its image empty.
    // How many.
    std::size_t RestoreServed();

    // Makes `look` (the driver's, with `time` the look's own, UTC) what every output serves:
    // `after` with the restored words laid over it and G counting them, `before` what the last
    // look served, `restored` the words still restored.
    void Apply(PanelLook &look, const std::string &time);

    std::size_t restoredCount() const { return restored_ ? restored_->size() : 0; }

  private:
    void Confirm(const std::string &address);

    ImageSnapshot served_;                    // what the last look served
    KnownWords known_;                        // every word served not zero: its text and time
    std::shared_ptr<const KnownWords> restored_;
};

// G as the driver computes it from the words: bit 0 any alarm, bit 1 any trouble.
uint8_t SummaryOfWords(const ImageSnapshot &image);

} // namespace kelhost
