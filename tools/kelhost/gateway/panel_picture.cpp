/*
 * Keeps one panel's served picture across looks: Restore or RestoreServed seeds the restored
 * words, then Apply, called once per look in order, ends those that records or image changes
 * confirm and lays the rest over the driver's image. served_ carries each look's result into the
 * next as its before, and known_ keeps each nonzero served word's text and time.
 */
#include "kelhost/gateway/panel_picture.h"

#include "kelnf.h"

namespace kelhost {
namespace {

// True when any feed entry of this look names `address`; Apply uses it so that a word named by a
// record keeps that record's time.
bool Named(const PanelLook &look, const std::string &address) {
    for (const FeedEntry &entry : look.records)
        if (entry.address == address)
            return true;
    return false;
}

} // namespace

// Ors all point words together and all trouble words together, then maps bit groups to G; a lone
// point word holding only KEL_POINT_CONTROL_TROUBLE_ACKED sets both bits.
uint8_t SummaryOfWords(const ImageSnapshot &image) {
    unsigned pointBits = 0, troubleBits = 0;
    for (uint16_t word : image.points)
        pointBits |= word;
    for (uint16_t word : image.troubles)
        troubleBits |= word;
    uint8_t summary = 0;
    if (pointBits & (KEL_POINT_ALARM | KEL_POINT_MONITOR_ALARM))
        summary |= KEL_SUMMARY_ALARM;
    if (pointBits & (KEL_POINT_TROUBLE | KEL_POINT_MONITOR_TROUBLE | KEL_POINT_CONTROL_TROUBLE))
        summary |= KEL_SUMMARY_TROUBLE;
    // An acknowledged control trouble counts as both, as the driver counts it.
    if (pointBits & KEL_POINT_CONTROL_TROUBLE_ACKED)
        summary |= KEL_SUMMARY_ALARM | KEL_SUMMARY_TROUBLE;
    if (troubleBits & KEL_TROUBLE_ACTIVE)
        summary |= KEL_SUMMARY_TROUBLE;
    return summary;
}

void PanelPicture::Restore(const KnownWords &words) {
    auto restored = std::make_shared<KnownWords>();
    // An empty snapshot, used only to test that an address names a word; an address WordIn returns
    // null for is dropped, as is a zero value.
    ImageSnapshot probe;
    for (const auto &[address, word] : words)
        if (word.value != 0 && WordIn(probe, address) != nullptr) {
            (*restored)[address] = word;
            known_[address] = word;
        }
    restored_ = restored->empty() ? nullptr : std::move(restored);
    // Served from the first look on, as if that look had them already: no output takes them
    // for a change the panel made.
    ImageSnapshot restoredOnly;
    for (const auto &[address, word] : restored_ ? *restored_ : KnownWords{}) {
        *WordIn(served_, address) = word.value;
        *WordIn(restoredOnly, address) = word.value;
    }
    served_.summary = static_cast<uint8_t>(served_.summary | SummaryOfWords(restoredOnly));
}

std::size_t PanelPicture::RestoreServed() {
    auto restored = std::make_shared<KnownWords>();
    for (std::size_t i = 0; i < served_.points.size(); ++i)
        if (served_.points[i] != 0) {
            KnownWord &word = (*restored)[PointAddress(i)];
            word = known_[PointAddress(i)];
            word.value = served_.points[i];
        }
    for (std::size_t i = 0; i < served_.troubles.size(); ++i)
        if (served_.troubles[i] != 0) {
            KnownWord &word = (*restored)[TroubleAddress(i)];
            word = known_[TroubleAddress(i)];
            word.value = served_.troubles[i];
        }
    restored_ = restored->empty() ? nullptr : std::move(restored);
    return restoredCount();
}

void PanelPicture::Confirm(const std::string &address) {
    if (!restored_ || restored_->count(address) == 0)
        return;
    // Copied rather than changed in place: looks already handed to outputs on their own threads
    // share the old set as const.
    auto left = std::make_shared<KnownWords>(*restored_);
    left->erase(address);
    restored_ = left->empty() ? nullptr : std::move(left);
}

void PanelPicture::Apply(PanelLook &look, const std::string &time) {
    for (const FeedEntry &entry : look.records) {
        // One clear or reset record drops every restored word, even those the record does not
        // name.
        if (entry.cleared || entry.reset)
            restored_ = nullptr; // as the panel's own records end them
        if (entry.address.empty())
            continue;
        Confirm(entry.address);
        KnownWord &word = known_[entry.address];
        word.text = entry.text;
        word.time = entry.time.empty() ? time : entry.time;
    }
    // Without the feed, a word the driver's image changed is the panel's word again.
    if (!look.fed && restored_)
        for (std::size_t i = 0; i < look.after.points.size() || i < look.after.troubles.size(); ++i) {
            // Driver images are compared by index, so any change to a word, even one back to zero,
            // confirms it.
            if (i < look.after.points.size() && look.after.points[i] != look.before.points[i])
                Confirm(PointAddress(i));
            if (i < look.after.troubles.size() && look.after.troubles[i] != look.before.troubles[i])
                Confirm(TroubleAddress(i));
        }
    // Rebuilt from the driver's image on each look, so a word confirmed since the last look now
    // shows the driver's value.
    ImageSnapshot served = look.after;
    if (restored_) {
        ImageSnapshot restoredOnly;
        for (const auto &[address, word] : *restored_) {
            *WordIn(served, address) = word.value;
            *WordIn(restoredOnly, address) = word.value;
        }
        served.summary = static_cast<uint8_t>(served.summary | SummaryOfWords(restoredOnly));
    }
    // Each word's time follows its value: a change without a record of its own takes the look's.
    auto follow = [&](const std::string &address, uint16_t now) {
        if (now == 0) {
            known_.erase(address);
            return;
        }
        KnownWord &word = known_[address];
        // A record in this look has set the time already; any other change takes the look's time.
        if (!Named(look, address))
            word.time = time;
        word.value = now;
    };
    for (std::size_t i = 0; i < served.points.size(); ++i)
        if (served.points[i] != served_.points[i])
            follow(PointAddress(i), served.points[i]);
    for (std::size_t i = 0; i < served.troubles.size(); ++i)
        if (served.troubles[i] != served_.troubles[i])
            follow(TroubleAddress(i), served.troubles[i]);
    // before is what the last look served rather than the driver's own before, so outputs compare
    // served pictures and a restored word shows no change.
    look.before = served_;
    look.after = served;
    look.restored = restored_;
    served_ = std::move(served);
}

} // namespace kelhost
