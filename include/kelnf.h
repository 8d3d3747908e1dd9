/*
 * KelNF: host interface of the NF fire alarm panel driver.
 *
 * A host loads the driver library and calls its one exported function, KelMain, with a
 * DriverRequest for every operation. All records below cross that entry point; their layout
 * is fixed. On a 32-bit target every offset is exactly as documented next to the field; on a
 * 64-bit target the field order is the same with natural alignment, so records that hold a
 * pointer grow while TagAddress and TagAccess keep their documented offsets.
 *
 * Threads: KelMain may be called from any host thread, and by several at once, also for one
 * instance: the operations that change its port settings (1, 13, 15) take turns. A started
 * channel also runs one receive thread per instance inside the driver, with a small stack
 * (32768 bytes); the host's log sink (see orbkit.h) is called on that thread too, so it must be
 * quick, use little stack and must not call back into KelMain.
 *
 * The receive thread runs until the host library's wait call returns 0 for its messaging
 * client ("KelNF No_NN", NN the instance number; OrbKitStopClient in the reference library).
 * Closing, reopening or reconfiguring the port does not stop it: it reads whatever port the
 * instance holds on its next pass. A close ends the thread's read on the port and returns once
 * the port is given back, so the next open of it (KEL_OP_REOPEN, KEL_OP_RECONFIGURE, or
 * another program) finds it free. Removing its client is its last use of the instance, so
 * keep the instance block until the client is gone (OrbKitWaitRemoved). Until then a start on
 * that instance is refused with KEL_RESULT_REFUSED. Once loaded, the driver library stays
 * loaded, so a thread still on its way out never loses its code.
 *
 * Memory: the host provides the per-instance memory. Ask operation 14 for its size
 * (DriverInfo.instanceSize), allocate that many bytes aligned at least to the size of a
 * pointer (malloc's alignment is enough) and pass the block as DriverRequest.instance on every
 * call for that instance. Of a new block the driver needs only its port field to be null: the
 * pointer-sized field at offset 8 (zeroing the whole block does it). A null or misaligned
 * block is refused by every operation that uses it. The block's content is private to the
 * driver. At most 256 instances may have a receive thread at once; a start beyond that is
 * refused with KEL_RESULT_REFUSED.
 */
#ifndef KELNF_H
#define KELNF_H

#include <stdint.h>

#if defined(_WIN32)
#define KELNF_CALL __cdecl
#if defined(KELNF_BUILDING_DRIVER)
#define KELNF_API __declspec(dllexport)
#else
#define KELNF_API __declspec(dllimport)
#endif
#else
#define KELNF_CALL
#define KELNF_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of every operation. */
enum KelResult {
    KEL_RESULT_DONE = 0,    /* done */
    KEL_RESULT_REFUSED = 1, /* not supported, address not valid, type not readable, bad
                               request, messaging client not created, a start on an
                               instance whose receive thread still runs, or a start when
                               256 receive threads run */
    KEL_RESULT_FAILED = 2   /* the port was not opened or closed, the receive thread was
                               not started, a port name does not fit, or a command write
                               (1 to !A, !R or !S) did not reach the line */
};

/* Operation codes (DriverRequest.operation). Codes 4, 6 and 10 are not supported and
   return KEL_RESULT_REFUSED, as does every code not listed here. */
enum KelOperation {
    KEL_OP_START = 1,         /* StartArgs */
    KEL_OP_DISCARD_INPUT = 2, /* no argument record */
    KEL_OP_CHECK_ADDRESS = 3, /* TagAddress */
    KEL_OP_READ = 5,          /* TagAccess */
    KEL_OP_WRITE = 7,         /* TagAccess */
    KEL_OP_CLOSE = 11,        /* no argument record; same as KEL_OP_CLOSE_PORT */
    KEL_OP_CLOSE_PORT = 12,   /* no argument record */
    KEL_OP_REOPEN = 13,       /* no argument record */
    KEL_OP_DESCRIBE = 14,     /* DriverInfo */
    KEL_OP_RECONFIGURE = 15,  /* ReconfigureArgs */
    KEL_OP_ATTACH_EVENTS = 16 /* KelEventRing, or null to detach (see the event feed below) */
};

/* Tag type codes produced by KEL_OP_CHECK_ADDRESS. */
enum KelTagType {
    KEL_TAG_POINT = 0,             /* "000".."999": point word */
    KEL_TAG_TROUBLE = 1,           /* "T00".."T99": trouble word */
    KEL_TAG_COMMAND_ACK = 'A',     /* "!A": write 1 sends the acknowledge command */
    KEL_TAG_REGISTER_C = 'C',      /* "!C": activity register */
    KEL_TAG_REGISTER_G = 'G',      /* "!G": summary register, recomputed on read */
    KEL_TAG_REGISTER_R = 'R',      /* "!R": reset register; write 1 also sends reset */
    KEL_TAG_COMMAND_SILENCE = 'S'  /* "!S": write 1 sends the silence command */
};

/* The status image a host reads through the tag addresses. */
enum KelImageSize {
    KEL_POINT_COUNT = 1000,  /* points "000".."999" */
    KEL_TROUBLE_COUNT = 100  /* trouble entries "T00".."T99" */
};

/* Bits of a point word ("000".."999"). "Monitor" and "control" name the device kind the
   panel reports for the point; the plain bits stand for any other kind (and, for alarms,
   for control points too). */
enum KelPointBit {
    KEL_POINT_ALARM = 0x0001,
    KEL_POINT_MONITOR_ALARM = 0x0002,
    KEL_POINT_TROUBLE = 0x0004,
    KEL_POINT_MONITOR_TROUBLE = 0x0008,
    KEL_POINT_CONTROL_TROUBLE = 0x0010,
    KEL_POINT_ALARM_ACKED = 0x0020,
    KEL_POINT_MONITOR_ALARM_ACKED = 0x0040,
    KEL_POINT_TROUBLE_ACKED = 0x0080,
    KEL_POINT_MONITOR_TROUBLE_ACKED = 0x0100,
    KEL_POINT_CONTROL_TROUBLE_ACKED = 0x0200,
    KEL_POINT_PRE_ALARM = 0x0400 /* cleared only with the whole image */
};

/* Bits of a trouble word ("T00".."T99"). */
enum KelTroubleBit {
    KEL_TROUBLE_ACTIVE = 0x0001,
    KEL_TROUBLE_ACKED = 0x0002
};

/* Bits of the G register, recomputed from the point and trouble words on every read. */
enum KelSummaryBit {
    KEL_SUMMARY_ALARM = 0x01,  /* a point in alarm, or an acknowledged control trouble */
    KEL_SUMMARY_TROUBLE = 0x02 /* a point or trouble entry in trouble */
};

/* The messaging client a start registers for its receive thread: the format takes the
   instance number as an int ("KelNF No_03"); a name fits in KEL_CLIENT_NAME_BYTES. */
#define KEL_CLIENT_NAME_FORMAT "KelNF No_%.2d"
#define KEL_CLIENT_NAME_BYTES 32

/* Line settings: baud rate, data bits, stop-bits code (0 one, 1 one and a half, 2 two),
   parity code (0 none, 1 odd, 2 even, 3 mark, 4 space). 8 bytes. */
typedef struct LineSettings {
    uint16_t baud;     /* +0 */
    uint16_t dataBits; /* +2 */
    uint16_t stopBits; /* +4 */
    uint16_t parity;   /* +6 */
} LineSettings;

/* Passed on every call. 20 bytes on 32-bit targets. */
typedef struct DriverRequest {
    void *instance;         /* +0  the instance block this call works on */
    int32_t operation;      /* +4  KelOperation */
    int32_t instanceNumber; /* +8  the host's number for the instance; read by start only */
    int32_t reserved;       /* +12 not read by the driver */
    void *args;             /* +16 the operation's argument record, or null */
} DriverRequest;

/* Filled by KEL_OP_DESCRIBE. 32 bytes on 32-bit targets. */
typedef struct DriverInfo {
    int32_t driverType;          /* +0  always 70 */
    const char *name;            /* +4  "NF Fire Alarm System" */
    const char *banner;          /* +8  379 bytes of code page 437 text, zero-terminated */
    uint32_t instanceSize;       /* +12 bytes the host allocates per instance (3244 on 32-bit) */
    uint32_t defaultReadTimeout; /* +16 in units of 10 ms: 4 */
    LineSettings defaultLine;    /* +20 9600 baud, 8 data bits, one stop bit, no parity */
    uint32_t controlFlags;       /* +28 always 8: DTR and RTS held off */
} DriverInfo;

/* Argument record of KEL_OP_START. 28 bytes. */
typedef struct StartArgs {
    char portName[12];    /* +0  device name, zero-terminated within the 12 bytes */
    uint32_t enable;      /* +12 0: do not start this channel */
    uint32_t readTimeout; /* +16 read timeout in units of 10 ms */
    LineSettings line;    /* +20 */
} StartArgs;

/* Argument record of KEL_OP_RECONFIGURE. 24 bytes. */
typedef struct ReconfigureArgs {
    char portName[16]; /* +0  device name, zero-terminated, at most 11 characters; a
                                  longer name fails with KEL_RESULT_FAILED and changes nothing */
    LineSettings line; /* +16 baud 0 keeps the stored line settings */
} ReconfigureArgs;

/* Argument record of KEL_OP_CHECK_ADDRESS. Only the out fields are written, and only when
   the address is valid. */
typedef struct TagAddress {
    const char *text;                     /* +0  in: the address, zero-terminated */
    uint8_t untouched[16 - sizeof(void *)]; /*     never read or written by the driver */
    int32_t status;                       /* +16 out: 0 */
    int32_t type;                         /* +20 out: KelTagType */
    int32_t index;                        /* +24 out: point or trouble number, 0 for letters */
    int32_t maxValue;                     /* +28 out: 255, the widest value a write stores */
    int32_t valueBits;                    /* +32 out: 16, the width of a value */
} TagAddress;

/* The value a read fills or a write takes. */
typedef struct TagValue {
    uint16_t untouched; /* +0 never read or written by the driver */
    uint16_t value;     /* +2 */
} TagValue;

/* Argument record of KEL_OP_READ and KEL_OP_WRITE. */
typedef struct TagAccess {
    uint8_t untouched0[12]; /*     never read or written by the driver */
    int32_t type;           /* +12 as produced by KEL_OP_CHECK_ADDRESS */
    int32_t index;          /* +16 as produced by KEL_OP_CHECK_ADDRESS */
    uint8_t untouched1[20]; /*     never read or written by the driver */
    TagValue *value;        /* +40 */
} TagAccess;

/*
 * The event feed: every frame the panel sends besides its polls, in order, as the receive
 * thread takes it. The image holds state; the feed holds history, so a host sees an alarm that
 * was set and cleared between two of its reads, the text of each record, and every record
 * that was lost.
 *
 * The host allocates the ring (KEL_EVENT_RING_BYTES(count) bytes, aligned to at least 8;
 * malloc's alignment is enough), zeroes it, sets entryCount and entryBytes, and attaches it
 * with KEL_OP_ATTACH_EVENTS (DriverRequest.args is the ring) to an instance whose receive
 * thread runs. Attach after KEL_OP_START: the thread takes no byte in its first second, so
 * nothing is missed. A start begins with no ring attached.
 *
 * KEL_OP_ATTACH_EVENTS answers KEL_RESULT_REFUSED, and changes nothing, for a ring that is
 * misaligned, whose entryBytes is not sizeof(KelEvent), or whose entryCount is not a power of
 * two from 2 to KEL_EVENT_RING_MOST_ENTRIES, and for a ring given to an instance with no
 * receive thread. A null ring detaches whatever ring is attached and answers KEL_RESULT_DONE.
 * Attaching a ring replaces the one attached before. When either call returns, the receive
 * thread no longer touches the ring it replaced, even if it was in the middle of a pass: the
 * host may free that ring at once. A ring stays attached until it is replaced or detached, or
 * until the receive thread ends (after its client is removed the host may free it).
 *
 * The receive thread is the ring's one writer and the host its one reader; no lock is taken
 * and the driver makes no system call for it. The writer gives every entry the next sequence
 * number; when the ring is full the entry is not written, lost grows, and its number is
 * skipped, so a step of more than one between two entries is exactly the number lost. To
 * read: load written with acquire ordering; take each entry from entries[taken % entryCount]
 * while taken differs from written; then store taken with release ordering. Counters wrap
 * modulo 2^32.
 */
enum KelEventKind {
    KEL_EVENT_RECORD = 1,  /* a complete record, interpreted into the image */
    KEL_EVENT_VARIANT = 2, /* a record with the variant mark, and its trailer; not interpreted */
    KEL_EVENT_CUT = 3      /* a record whose bytes stopped for the read timeout; dropped */
};

/* What interpreting a record did (KelEvent.effect); 0 for a record that changed nothing but
   the activity register C, and for the variant and the cut. */
enum KelEventEffect {
    KEL_EFFECT_WORD = 0x01,    /* named a point or trouble word: wordType, index, before, after */
    KEL_EFFECT_CLEARED = 0x02, /* "ALL SYSTEMS NORMAL": the image was cleared */
    KEL_EFFECT_RESET = 0x04    /* "SYSTEM RESET": R was set to 1 */
};

#define KEL_EVENT_RING_MOST_ENTRIES 65536u

/* One entry: 128 bytes on every target. */
typedef struct KelEvent {
    uint64_t sequence;    /* +0   1 for the first entry the ring's numbering gives */
    uint64_t time;        /* +8   monotonic clock, microseconds, when the frame's last byte came
                                  (CLOCK_MONOTONIC; QueryPerformanceCounter on Windows) */
    uint8_t kind;         /* +16  KelEventKind */
    uint8_t effect;       /* +17  KelEventEffect bits */
    uint8_t wordType;     /* +18  KEL_TAG_POINT or KEL_TAG_TROUBLE, with KEL_EFFECT_WORD */
    uint8_t recordBytes;  /* +19  bytes of the record that came: 85, fewer for a cut */
    uint16_t index;       /* +20  point or trouble number, with KEL_EFFECT_WORD */
    uint16_t before;      /* +22  the word before the record's change */
    uint16_t after;       /* +24  the word right after it (before any clear the record made) */
    uint8_t trailerBytes; /* +26  the variant's trailer bytes that came: 4, fewer if cut */
    uint8_t trailer[4];   /* +27  the variant's trailer */
    uint8_t record[85];   /* +31  positions 1 to 85 as received (KEL_RECORD_* in kelnf_line.h);
                                  only recordBytes of them for a cut */
    uint8_t reserved[12]; /* +116 zero */
} KelEvent;

/* The ring's header; entryCount entries follow it. 192 bytes on every target. */
typedef struct KelEventRing {
    uint32_t entryCount;   /* +0   host: a power of two, 2 to KEL_EVENT_RING_MOST_ENTRIES */
    uint32_t entryBytes;   /* +4   host: sizeof(KelEvent) */
    uint64_t sequence;     /* +8   driver: the last number given. Set by the host before it
                                   attaches (0 numbers from 1); read by it only when detached */
    uint8_t reserved0[48];
    uint32_t written;      /* +64  driver: entries written */
    uint32_t lost;         /* +68  driver: entries not written because the ring was full */
    uint8_t reserved1[56];
    uint32_t taken;        /* +128 host: entries taken */
    uint8_t reserved2[60];
} KelEventRing;

#define KEL_EVENT_RING_BYTES(count) (sizeof(KelEventRing) + (count) * sizeof(KelEvent))
#define KEL_EVENT_RING_ENTRIES(ring) ((KelEvent *)((KelEventRing *)(ring) + 1))

/* The driver's one exported function. Returns a KelResult. */
KELNF_API int32_t KELNF_CALL KelMain(DriverRequest *request);

#ifdef __cplusplus
}
#endif

#endif /* KELNF_H */
