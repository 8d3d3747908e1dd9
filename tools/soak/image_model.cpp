/*
 * Keeps an independent record of what each point word, trouble word and the reset flag should hold
 * after a run of panel events. Apply finds the verb in kRules and picks the trouble word for a "T"
 * location or a point word otherwise. It then chooses the rule's column by device kind and sets or
 * clears those bits; reset and normal bypass the table. Summary folds the words into summary bits,
 * and ScenarioLine turns an event back into simulator text.
 */
#include "soak/image_model.h"

namespace soak {
namespace {

// The bits an event touches, by the device kind the record names.
struct Rule {
    const char *verb;
    bool sets;
    // Column chosen by the event's kind: "monitor", "control", or any other word, including the
    // empty default.
    uint16_t monitor, control, other; // point word bits
    uint16_t trouble;                 // trouble word bits, 0 where a trouble entry cannot be named
};

constexpr Rule kRules[] = {
    {"alarm", true, KEL_POINT_MONITOR_ALARM, KEL_POINT_ALARM, KEL_POINT_ALARM, 0},
    {"ack-alarm", true, KEL_POINT_MONITOR_ALARM_ACKED, KEL_POINT_ALARM_ACKED, KEL_POINT_ALARM_ACKED, 0},
    {"clear-alarm", false, KEL_POINT_MONITOR_ALARM, KEL_POINT_ALARM, KEL_POINT_ALARM, 0},
    {"clear-ack-alarm", false, KEL_POINT_MONITOR_ALARM_ACKED, KEL_POINT_ALARM_ACKED, KEL_POINT_ALARM_ACKED, 0},
    {"trouble", true, KEL_POINT_MONITOR_TROUBLE, KEL_POINT_CONTROL_TROUBLE, KEL_POINT_TROUBLE, KEL_TROUBLE_ACTIVE},
    {"ack-trouble", true, KEL_POINT_MONITOR_TROUBLE_ACKED, KEL_POINT_CONTROL_TROUBLE_ACKED, KEL_POINT_TROUBLE_ACKED,
     KEL_TROUBLE_ACKED},
    {"clear-trouble", false, KEL_POINT_MONITOR_TROUBLE, KEL_POINT_CONTROL_TROUBLE, KEL_POINT_TROUBLE,
     KEL_TROUBLE_ACTIVE},
    {"clear-ack-trouble", false, KEL_POINT_MONITOR_TROUBLE_ACKED, KEL_POINT_CONTROL_TROUBLE_ACKED,
     KEL_POINT_TROUBLE_ACKED, KEL_TROUBLE_ACKED},
    {"status", true, KEL_POINT_PRE_ALARM, KEL_POINT_PRE_ALARM, KEL_POINT_PRE_ALARM, 0},
};

// Setting ORs the bits in and clearing masks them out: word 0x0006 with bits 0x0002 stays 0x0006
// when set and becomes 0x0004 when cleared.
void Change(uint16_t &word, uint16_t bits, bool sets) {
    word = static_cast<uint16_t>(sets ? word | bits : word & ~bits);
}

} // namespace

// Emits verb, location and kind only, never a label: {"alarm", "123", "monitor"} gives "alarm 123
// monitor", and a reset event gives just "reset".
std::string PanelEvent::ScenarioLine() const {
    std::string line = verb;
    if (!where.empty())
        line += " " + where;
    if (!kind.empty())
        line += " " + kind;
    return line;
}

// "reset" only raises the reset flag and "normal" only zeroes the words, so neither undoes the
// other. "T05" selects trouble word 5 and "045" point 45. A verb not in kRules leaves the model
// unchanged.
void ImageModel::Apply(const PanelEvent &event) {
    if (event.verb == "reset") {
        reset_ = 1;
        return;
    }
    if (event.verb == "normal") {
        points_.fill(0);
        troubles_.fill(0);
        return;
    }
    for (const Rule &rule : kRules) {
        if (event.verb != rule.verb)
            continue;
        if (event.where[0] == 'T') {
            Change(troubles_[static_cast<std::size_t>(std::stoi(event.where.substr(1)))], rule.trouble, rule.sets);
            return;
        }
        const uint16_t bits = event.kind == "monitor" ? rule.monitor : event.kind == "control" ? rule.control : rule.other;
        Change(points_[static_cast<std::size_t>(std::stoi(event.where))], bits, rule.sets);
        return;
    }
}

// A summary bit is raised as soon as any word holds one of the bits tested for it, so a model
// whose words are all zero gives 0.
uint8_t ImageModel::Summary() const {
    unsigned summary = 0;
    for (uint16_t word : points_) {
        if (word & (KEL_POINT_ALARM | KEL_POINT_MONITOR_ALARM))
            summary |= KEL_SUMMARY_ALARM;
        if (word & (KEL_POINT_TROUBLE | KEL_POINT_MONITOR_TROUBLE | KEL_POINT_CONTROL_TROUBLE))
            summary |= KEL_SUMMARY_TROUBLE;
        if (word & KEL_POINT_CONTROL_TROUBLE_ACKED)
            summary |= KEL_SUMMARY_ALARM | KEL_SUMMARY_TROUBLE;
    }
    for (uint16_t word : troubles_) {
        if (word & KEL_TROUBLE_ACTIVE)
            summary |= KEL_SUMMARY_TROUBLE;
    }
    return static_cast<uint8_t>(summary);
}

} // namespace soak
