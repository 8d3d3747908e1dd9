/*
 * KelNF: what travels on the serial line between the panel and the driver.
 *
 * The panel sends of its own accord: a poll byte, which the driver answers with
 * KEL_COMMAND_POLL_REPLY, and event records, each an escape byte followed by 85 bytes of
 * fixed-position text. The driver sends the two-byte commands below, with no terminator or
 * checksum. Stray bytes between frames are dropped one by one.
 *
 * Positions count the escape byte as 0, so the record proper is positions 1 to 85. Fields
 * overlap: the reset text covers the keyword's last two positions and the device kind, and a
 * keyword longer than its field ("STATUS PRE") runs into the device kind.
 */
#ifndef KELNF_LINE_H
#define KELNF_LINE_H

/* Frame bytes. */
#define KEL_LINE_POLL 0x05
#define KEL_LINE_ESCAPE 0x1B

enum KelRecordLayout {
    KEL_RECORD_BYTES = 85, /* after the escape byte */
    KEL_FRAME_BYTES = 86,  /* escape byte and record */

    KEL_RECORD_KEYWORD_AT = 4,
    KEL_RECORD_KEYWORD_WIDTH = 6, /* compared in full; a longer keyword's tail is not read */
    KEL_RECORD_RESET_TEXT_AT = 8,
    KEL_RECORD_KIND_AT = 11,
    KEL_RECORD_KIND_WIDTH = 7,
    KEL_RECORD_LABEL_AT = 20, /* free text the driver does not read */
    KEL_RECORD_LABEL_WIDTH = 25,
    KEL_RECORD_NORMAL_TEXT_AT = 45,
    KEL_RECORD_NUMBER_AT = 81, /* point "123", or trouble entry "T05" */
    KEL_RECORD_NUMBER_WIDTH = 3,
    KEL_RECORD_TROUBLE_NUMBER_AT = 82, /* after the trouble mark at KEL_RECORD_NUMBER_AT */
    KEL_RECORD_TROUBLE_NUMBER_WIDTH = 2,

    /* A record with KEL_RECORD_VARIANT_MARK at KEL_RECORD_VARIANT_AT is followed by four more
       bytes and is not interpreted. */
    KEL_RECORD_VARIANT_AT = 4,
    KEL_RECORD_VARIANT_MARK = 0x07,
    KEL_RECORD_VARIANT_TRAILER_BYTES = 4
};

/* The trouble mark at KEL_RECORD_NUMBER_AT: the record names a trouble entry, not a point. */
#define KEL_RECORD_TROUBLE_MARK 'T'

/* Keywords at KEL_RECORD_KEYWORD_AT. */
#define KEL_KEYWORD_ALARM "ALARM:"
#define KEL_KEYWORD_ACK_ALARM "ACK AL"
#define KEL_KEYWORD_CLEAR_ALARM "CLR AL"
#define KEL_KEYWORD_CLEAR_ACK_ALARM "ACL AL"
#define KEL_KEYWORD_TROUBLE "TROUBL"
#define KEL_KEYWORD_ACK_TROUBLE "ACK TB"
#define KEL_KEYWORD_CLEAR_TROUBLE "CLR TB"
#define KEL_KEYWORD_CLEAR_ACK_TROUBLE "ACL TB"
#define KEL_KEYWORD_PRE_ALARM "STATUS PRE" /* the first KEL_RECORD_KEYWORD_WIDTH count */

/* Device kinds at KEL_RECORD_KIND_AT; any other text is a kind of its own. */
#define KEL_KIND_MONITOR "MONITOR"
#define KEL_KIND_CONTROL "CONTROL"

/* Whole-panel texts, each at its own position. */
#define KEL_TEXT_SYSTEM_RESET "SYSTEM RESET"        /* at KEL_RECORD_RESET_TEXT_AT */
#define KEL_TEXT_ALL_NORMAL "ALL SYSTEMS NORMAL"    /* at KEL_RECORD_NORMAL_TEXT_AT */

/* Commands the driver sends. */
#define KEL_COMMAND_BYTES 2
#define KEL_COMMAND_POLL_REPLY "~~" /* answers the poll byte */
#define KEL_COMMAND_ACKNOWLEDGE "~L" /* the host wrote 1 to !A */
#define KEL_COMMAND_RESET "~N"       /* the host wrote 1 to !R */
#define KEL_COMMAND_SILENCE "~M"     /* the host wrote 1 to !S */

#endif /* KELNF_LINE_H */
