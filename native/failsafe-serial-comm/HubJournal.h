#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The pure steps of the hub event journal, apart from the clock, the files and
// the console, so that they can be driven with any input: building a record,
// telling a whole record from anything else, and where the next record goes.

const int HUB_EVENT_TEXT_MAX = 255;
// "@QOR", body length, body checksum; then time, event, 0xFF, n and the text.
const int HUB_EVENT_HEADER_BYTES = 8;
const int HUB_EVENT_FIXED_BODY_BYTES = 7;
const int HUB_EVENT_RECORD_MIN = HUB_EVENT_HEADER_BYTES + HUB_EVENT_FIXED_BODY_BYTES;
const int HUB_EVENT_RECORD_MAX = HUB_EVENT_RECORD_MIN + HUB_EVENT_TEXT_MAX;

// Builds the record of `event` (its low 8 bits), at controller time `time`,
// with the first 255 bytes of `text` (null: the empty text) into `record`,
// which holds HUB_EVENT_RECORD_MAX bytes. Returns the record's length.
int buildHubEventRecord(unsigned char* record, uint32_t time, int event, const char* text);

// Why no whole record begins at `at` (below `size`) of the journal's bytes, or
// the empty text when one does: magic, body length, checksum, the fixed byte
// and the text length all hold, and the body is all there.
std::string hubEventRecordProblem(const unsigned char* journal, size_t size, size_t at);

// The length of the whole record at `at`, as its header gives it.
size_t hubEventRecordLength(const unsigned char* journal, size_t at);

// The first offset after `from` where a whole record begins, or `size`.
size_t nextWholeHubEventRecord(const unsigned char* journal, size_t size, size_t from);

// Where the next record must be appended to the journal's bytes so that a
// reader taking records back to back finds it: the end of the file, or, when
// the file ends in what an interrupted append leaves (fewer bytes than a
// record can have, and no whole record among them), the end of the last
// whole record before them. Nothing a reader could read as a record is cut.
size_t hubJournalAppendOffset(const unsigned char* journal, size_t size);

// qor-watchdog's journal time: the UTC offset that the client's configuration
// text sets (a zero-terminated buffer, cut to the bytes that were read), 0 when
// it sets none. A value out of range gives 0 and sets *outOfRange.
int utcOffsetOfConfig(char* text, bool* outOfRange);
