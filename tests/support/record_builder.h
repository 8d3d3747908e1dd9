// Builds an event record in an instance's receive buffer the way the panel sends it: the
// escape byte, then 85 bytes of fixed-position text, blank where no field is given. Bytes
// after the record are left as they are.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "instance/driver_instance.h"
#include "kelnf_line.h"
#include "panel/record_interpretation.h"

namespace kelnf::test {

inline std::unique_ptr<DriverInstance> ZeroedInstance() { return std::make_unique<DriverInstance>(); }

class RecordBuilder {
  public:
    explicit RecordBuilder(DriverInstance &instance) : instance_(instance) {
        instance_.rx[0] = KEL_LINE_ESCAPE;
        std::memset(instance_.rx + 1, ' ', KEL_RECORD_BYTES);
    }

    // Positions count the escape byte as 0.
    RecordBuilder &At(int position, std::string_view text) {
        EXPECT_GE(position, 1);
        EXPECT_LE(position + static_cast<int>(text.size()) - 1, KEL_RECORD_BYTES) << "record is 85 bytes";
        std::memcpy(instance_.rx + position, text.data(), text.size());
        return *this;
    }
    RecordBuilder &Keyword(std::string_view keyword) { return At(KEL_RECORD_KEYWORD_AT, keyword); }
    RecordBuilder &Kind(std::string_view kind) { return At(KEL_RECORD_KIND_AT, kind); }
    RecordBuilder &Number(std::string_view field) { return At(KEL_RECORD_NUMBER_AT, field); }
    RecordBuilder &AllNormal() { return At(KEL_RECORD_NORMAL_TEXT_AT, KEL_TEXT_ALL_NORMAL); }
    RecordBuilder &SystemReset() { return At(KEL_RECORD_RESET_TEXT_AT, KEL_TEXT_SYSTEM_RESET); }

    RecordEffect Interpret() { return InterpretRecord(instance_.rx, instance_.image); }

  private:
    DriverInstance &instance_;
};

} // namespace kelnf::test
