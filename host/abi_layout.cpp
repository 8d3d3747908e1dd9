// Every record that crosses the entry point, and the instance record whose size the host
// allocates, has a fixed layout. A 32-bit build must match it exactly; a 64-bit build keeps
// the field order with natural alignment, so pointers widen and the records holding them grow.
#include <cstddef>
#include <type_traits>

#include "instance/driver_instance.h"
#include "kelnf.h"
#include "kelnf_line.h"

namespace kelnf {
namespace {

// Chooses which column of every check below applies.
constexpr bool k32Bit = sizeof(void *) == 4;

// The expected offset on 32-bit and 64-bit targets.
constexpr std::size_t At(std::size_t on32, std::size_t on64) { return k32Bit ? on32 : on64; }

// Each failing assertion names the type and field, so a moved field shows where the layout broke.
#define KELNF_CHECK_OFFSET(type, field, on32, on64)                                            \
    static_assert(offsetof(type, field) == At(on32, on64), #type "." #field " offset")
// offsetof is only reliable on standard-layout types, so every type whose offsets are checked must
// pass this first.
#define KELNF_CHECK_SIZE(type, on32, on64)                                                     \
    static_assert(std::is_standard_layout_v<type>, #type " standard layout");                 \
    static_assert(sizeof(type) == At(on32, on64), #type " size")

// Any other pointer width stops here rather than failing the column checks below.
static_assert(sizeof(void *) == 4 || sizeof(void *) == 8, "32-bit or 64-bit target");

// Holds no pointers, so both builds agree: four 2-byte fields, 8 bytes.
KELNF_CHECK_SIZE(LineSettings, 8, 8);
KELNF_CHECK_OFFSET(LineSettings, baud, 0, 0);
KELNF_CHECK_OFFSET(LineSettings, dataBits, 2, 2);
KELNF_CHECK_OFFSET(LineSettings, stopBits, 4, 4);
KELNF_CHECK_OFFSET(LineSettings, parity, 6, 6);

// The instance pointer widens from 4 to 8. On 64-bit, reserved ends at 20 and args is aligned up
// to 24, so the size is 24 + 8 = 32.
KELNF_CHECK_SIZE(DriverRequest, 20, 32);
KELNF_CHECK_OFFSET(DriverRequest, instance, 0, 0);
KELNF_CHECK_OFFSET(DriverRequest, operation, 4, 8);
KELNF_CHECK_OFFSET(DriverRequest, instanceNumber, 8, 12);
KELNF_CHECK_OFFSET(DriverRequest, reserved, 12, 16);
KELNF_CHECK_OFFSET(DriverRequest, args, 16, 24);

// Name and banner pointers take 8 bytes each on 64-bit, which moves instanceSize from 12 to 24.
// The record is then padded from 44 to 48, a multiple of its 8-byte alignment.
KELNF_CHECK_SIZE(DriverInfo, 32, 48);
KELNF_CHECK_OFFSET(DriverInfo, driverType, 0, 0);
KELNF_CHECK_OFFSET(DriverInfo, name, 4, 8);
KELNF_CHECK_OFFSET(DriverInfo, banner, 8, 16);
KELNF_CHECK_OFFSET(DriverInfo, instanceSize, 12, 24);
KELNF_CHECK_OFFSET(DriverInfo, defaultReadTimeout, 16, 28);
KELNF_CHECK_OFFSET(DriverInfo, defaultLine, 20, 32);
KELNF_CHECK_OFFSET(DriverInfo, controlFlags, 28, 40);

// A 12-byte port name with no pointers: the same on both builds.
KELNF_CHECK_SIZE(StartArgs, 28, 28);
KELNF_CHECK_OFFSET(StartArgs, portName, 0, 0);
KELNF_CHECK_OFFSET(StartArgs, enable, 12, 12);
KELNF_CHECK_OFFSET(StartArgs, readTimeout, 16, 16);
KELNF_CHECK_OFFSET(StartArgs, line, 20, 20);

// Here the port name is 16 bytes, so line starts at 16.
KELNF_CHECK_SIZE(ReconfigureArgs, 24, 24);
KELNF_CHECK_OFFSET(ReconfigureArgs, portName, 0, 0);
KELNF_CHECK_OFFSET(ReconfigureArgs, line, 16, 16);

// Every checked offset matches, yet the 64-bit size is 4 bytes larger.
KELNF_CHECK_SIZE(TagAddress, 36, 40);
KELNF_CHECK_OFFSET(TagAddress, text, 0, 0);
KELNF_CHECK_OFFSET(TagAddress, status, 16, 16);
KELNF_CHECK_OFFSET(TagAddress, type, 20, 20);
KELNF_CHECK_OFFSET(TagAddress, index, 24, 24);
KELNF_CHECK_OFFSET(TagAddress, maxValue, 28, 28);
KELNF_CHECK_OFFSET(TagAddress, valueBits, 32, 32);

KELNF_CHECK_SIZE(TagValue, 4, 4);
KELNF_CHECK_OFFSET(TagValue, value, 2, 2);

KELNF_CHECK_SIZE(TagAccess, 44, 48);
KELNF_CHECK_OFFSET(TagAccess, type, 12, 12);
KELNF_CHECK_OFFSET(TagAccess, index, 16, 16);
KELNF_CHECK_OFFSET(TagAccess, value, 40, 40);

// One entry, the same on both builds: record runs from 31 up to reserved at 116, 85 bytes, and
// reserved fills the rest to 128.
KELNF_CHECK_SIZE(KelEvent, 128, 128);
KELNF_CHECK_OFFSET(KelEvent, sequence, 0, 0);
KELNF_CHECK_OFFSET(KelEvent, time, 8, 8);
KELNF_CHECK_OFFSET(KelEvent, kind, 16, 16);
KELNF_CHECK_OFFSET(KelEvent, effect, 17, 17);
KELNF_CHECK_OFFSET(KelEvent, wordType, 18, 18);
KELNF_CHECK_OFFSET(KelEvent, recordBytes, 19, 19);
KELNF_CHECK_OFFSET(KelEvent, index, 20, 20);
KELNF_CHECK_OFFSET(KelEvent, before, 22, 22);
KELNF_CHECK_OFFSET(KelEvent, after, 24, 24);
KELNF_CHECK_OFFSET(KelEvent, trailerBytes, 26, 26);
KELNF_CHECK_OFFSET(KelEvent, trailer, 27, 27);
KELNF_CHECK_OFFSET(KelEvent, record, 31, 31);
KELNF_CHECK_OFFSET(KelEvent, reserved, 116, 116);

// written and taken begin separate 64-byte blocks from the header counters.
KELNF_CHECK_SIZE(KelEventRing, 192, 192);
KELNF_CHECK_OFFSET(KelEventRing, entryCount, 0, 0);
KELNF_CHECK_OFFSET(KelEventRing, entryBytes, 4, 4);
KELNF_CHECK_OFFSET(KelEventRing, sequence, 8, 8);
KELNF_CHECK_OFFSET(KelEventRing, written, 64, 64);
KELNF_CHECK_OFFSET(KelEventRing, lost, 68, 68);
KELNF_CHECK_OFFSET(KelEventRing, taken, 128, 128);
// Entries follow the header at a multiple of 8, where their 64-bit fields may be stored whole.
static_assert(sizeof(KelEventRing) % 8 == 0 && sizeof(KelEvent) % 8 == 0, "KelEvent alignment");
// Ties the record array to the record length, for example 116 − 31 = 85 bytes.
static_assert(KEL_RECORD_BYTES == sizeof(KelEvent{}.record), "KelEvent holds a whole record");

// A 12-byte name, 8 bytes of line settings and 2 bytes of flags make 22.
KELNF_CHECK_SIZE(PortSettings, 22, 22);
KELNF_CHECK_OFFSET(PortSettings, line, 12, 12);
KELNF_CHECK_OFFSET(PortSettings, controlFlags, 20, 20);

KELNF_CHECK_SIZE(DriverInstance, 3244, 3248);
KELNF_CHECK_OFFSET(DriverInstance, readTimeout, 0, 0);
KELNF_CHECK_OFFSET(DriverInstance, enabled, 4, 4);
KELNF_CHECK_OFFSET(DriverInstance, port, 8, 8);
KELNF_CHECK_OFFSET(DriverInstance, settings, 12, 16);
KELNF_CHECK_OFFSET(DriverInstance, clientId, 34, 38);
KELNF_CHECK_OFFSET(DriverInstance, instanceNumber, 35, 39);
KELNF_CHECK_OFFSET(DriverInstance, rx, 36, 40);
KELNF_CHECK_OFFSET(DriverInstance, feed.ring, 124, 128);
KELNF_CHECK_OFFSET(DriverInstance, feed.writing, 128, 136);
KELNF_CHECK_OFFSET(DriverInstance, feed.slotMask, 132, 140);
KELNF_CHECK_OFFSET(DriverInstance, image.points, 1036, 1040);
KELNF_CHECK_OFFSET(DriverInstance, image.troubles, 3038, 3042);
// G, R and C are the last bytes, so the size is C's offset plus its padding: 3240 → 3244.
KELNF_CHECK_OFFSET(DriverInstance, image.G, 3238, 3242);
KELNF_CHECK_OFFSET(DriverInstance, image.R, 3239, 3243);
KELNF_CHECK_OFFSET(DriverInstance, image.C, 3240, 3244);

#undef KELNF_CHECK_OFFSET
#undef KELNF_CHECK_SIZE

} // namespace
} // namespace kelnf
