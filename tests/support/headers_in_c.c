/* Host authors may write C: the public headers must compile as C and give the same layout. */
#include <stddef.h>

#include "kelnf.h"
#include "orbkit.h"

_Static_assert(sizeof(StartArgs) == 28, "StartArgs");
_Static_assert(sizeof(ReconfigureArgs) == 24, "ReconfigureArgs");
_Static_assert(offsetof(TagAddress, status) == 16, "TagAddress");
_Static_assert(offsetof(TagAccess, value) == 40, "TagAccess");
_Static_assert(offsetof(DriverRequest, args) == (sizeof(void *) == 4 ? 16 : 24), "DriverRequest");
_Static_assert(KEL_OP_DESCRIBE == 14 && KEL_TAG_REGISTER_G == 71, "codes");

#include "kelnf_line.h"

_Static_assert(KEL_FRAME_BYTES == 86 && KEL_RECORD_NUMBER_AT == 81, "record layout");
_Static_assert(sizeof KEL_COMMAND_POLL_REPLY - 1 == KEL_COMMAND_BYTES, "commands");
_Static_assert(KEL_POINT_PRE_ALARM == 0x0400 && KEL_SUMMARY_TROUBLE == 0x02, "bits");
