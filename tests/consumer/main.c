/* Loads the installed driver as a host does, asks for its self-description (operation 14) and
   prints it. The host kernel library is linked, as a host links its own; the driver is loaded
   from the path the build found for it. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "kelnf.h"
#include "orbkit.h"

typedef int32_t (*KelMainFunction)(DriverRequest *request);

int main(void) {
    /* A call into the linked kernel library: a host sets its tick before it starts channels. */
    OrbKitSetTick(5);

    void *driver = dlopen(KELNF_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (driver == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", KELNF_DRIVER_PATH, dlerror());
        return 1;
    }
    KelMainFunction kelMain;
    /* POSIX's way to turn dlsym's object pointer into a function pointer. */
    *(void **)&kelMain = dlsym(driver, "KelMain");
    if (kelMain == NULL) {
        fprintf(stderr, "%s has no KelMain\n", KELNF_DRIVER_PATH);
        return 1;
    }

    DriverInfo info;
    DriverRequest request;
    memset(&info, 0, sizeof info);
    memset(&request, 0, sizeof request);
    request.operation = KEL_OP_DESCRIBE;
    request.args = &info;
    int32_t result = kelMain(&request);
    if (result != KEL_RESULT_DONE || info.name == NULL) {
        fprintf(stderr, "operation 14 gave %d\n", (int)result);
        return 1;
    }
    printf("driver %s\n", KELNF_DRIVER_PATH);
    printf("name %s\n", info.name);
    printf("instance block %u bytes\n", (unsigned)info.instanceSize);
    return 0;
}
