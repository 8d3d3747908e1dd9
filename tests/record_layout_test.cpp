// The driver against whole records typed out from the panel's layout (support/typed_records.h),
// not built from the shared header's offsets: each goes over a pseudo-terminal to the loaded
// driver, and the words it changed are read as a host reads them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/panel_link.h"
#include "support/typed_records.h"

namespace kelnf::test {
namespace {

TEST(RecordLayout, TypedRecordsChangeTheWordsTheirFieldsName) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    struct Word {
        const char *address;
        uint16_t value;
    };
    struct Step {
        const char *what;
        std::string_view frame;
        std::vector<Word> after; // read once the last of them holds
    };
    const std::vector<Step> steps = {
        {"a monitor point's alarm", typed::kAlarmMonitor045, {{"045", 0x0002}}},
        {"a control point's alarm", typed::kAlarmControl046, {{"046", 0x0001}}},
        {"a trouble entry", typed::kTroubleT07, {{"T07", 0x0001}}},
        {"a pre-alarm, its keyword over the kind", typed::kPreAlarm047, {{"047", 0x0400}}},
        {"a number moved on by a blank", typed::kAlarmMonitor175, {{"017", 0}, {"175", 0x0002}}},
        {"the reset text", typed::kSystemReset, {{"045", 0x0002}, {"!R", 1}}},
        {"the normal text", typed::kAllSystemsNormal, {{"045", 0}, {"046", 0}, {"047", 0}, {"175", 0}, {"T07", 0}}},
    };
    for (const Step &step : steps) {
        link.panel.Send(std::string(step.frame));
        EXPECT_TRUE(link.WaitUntil(step.after.back().address, step.after.back().value)) << step.what;
        for (const Word &word : step.after)
            EXPECT_EQ(link.Read(word.address), word.value) << step.what << ": " << word.address;
    }
    EXPECT_EQ(link.Read("!G"), 0) << "the normal text leaves nothing standing";
}

} // namespace
} // namespace kelnf::test
