/*
 * Encodes, checks and locates hub event journal records. Each record is an 8-byte header ("@QOR",
 * a big-endian body length and a CRC16 of the body) followed by a 7-byte fixed body and up to 255
 * text bytes. hubEventRecordProblem checks a single offset. nextWholeHubEventRecord scans forward
 * byte by byte until an offset passes that check. hubJournalAppendOffset uses both to walk the
 * whole journal, finds the end of the last whole record, and decides whether the tail after it is
 * dropped.
 */
#include "HubJournal.h"

#include "misc.h"

#include <cstdio>
#include <cstring>

namespace {

unsigned bigEndian(const unsigned char* at, int bytes)
{
    unsigned value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | at[i];
    return value;
}

void putBigEndian(unsigned char* at, uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        at[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

}  // namespace

int buildHubEventRecord(unsigned char* record, uint32_t time, int event, const char* text)
{
    if (text == nullptr)
        text = "";
    const size_t textLength = strlen(text);
    // The text is cut to 255 bytes so its length fits the single byte at body[6]; a 300-byte text
    // gives n 255, body length 262, and a return of 270.
    const int n = textLength > HUB_EVENT_TEXT_MAX ? HUB_EVENT_TEXT_MAX : static_cast<int>(textLength);
    unsigned char* body = record + HUB_EVENT_HEADER_BYTES;
    const int length = n + HUB_EVENT_FIXED_BODY_BYTES;
    putBigEndian(body, time, 4);
    body[4] = static_cast<unsigned char>(event & 0xFF);
    // The fixed 0xFF byte, which the reader checks as record[13] (header 8 plus offset 5).
    body[5] = 0xFF;
    body[6] = static_cast<unsigned char>(n);
    std::memcpy(body + HUB_EVENT_FIXED_BODY_BYTES, text, static_cast<size_t>(n));
    std::memcpy(record, "@QOR", 4);
    putBigEndian(record + 4, static_cast<uint32_t>(length), 2);
    // The checksum is written last because it covers all the body bytes written above.
    putBigEndian(record + 6, CRC16(body, static_cast<unsigned short>(length)), 2);
    return length + HUB_EVENT_HEADER_BYTES;
}

std::string hubEventRecordProblem(const unsigned char* journal, size_t size, size_t at)
{
    // Requires at <= size; left is the number of bytes from at to the end.
    const size_t left = size - at;
    if (left < HUB_EVENT_HEADER_BYTES)
        return "header incomplete (" + std::to_string(left) + " of 8 bytes)";
    const unsigned char* record = journal + at;
    if (std::memcmp(record, "@QOR", 4) != 0)
        return "no \"@QOR\" magic";
    const size_t length = bigEndian(record + 4, 2);
    if (length < HUB_EVENT_FIXED_BODY_BYTES)
        return "body length " + std::to_string(length) + " is below 7";
    // Safe from wraparound because left is already known to be at least the header size.
    if (left - HUB_EVENT_HEADER_BYTES < length)
        return "body incomplete (" + std::to_string(left - HUB_EVENT_HEADER_BYTES) + " of " +
               std::to_string(length) + " bytes)";
    const unsigned stored = bigEndian(record + 6, 2);
    const unsigned computed = CRC16(record + HUB_EVENT_HEADER_BYTES, static_cast<unsigned short>(length));
    if (stored != computed) {
        char text[64];
        snprintf(text, sizeof text, "checksum %04X, body gives %04X", stored, computed);
        return text;
    }
    if (record[13] != 0xFF)
        return "byte 13 is not 0xFF";
    // record[14] is the text length byte; text length 5 must go with body length 12.
    if (record[14] + static_cast<size_t>(HUB_EVENT_FIXED_BODY_BYTES) != length)
        return "text length " + std::to_string(record[14]) + " does not fit body length " + std::to_string(length);
    return "";
}

size_t hubEventRecordLength(const unsigned char* journal, size_t at)
{
    // This reads the header unchecked, so it is only meaningful at an offset that
    // hubEventRecordProblem accepted.
    return HUB_EVENT_HEADER_BYTES + bigEndian(journal + at + 4, 2);
}

size_t nextWholeHubEventRecord(const unsigned char* journal, size_t size, size_t from)
{
    // The search starts after from so a rejected offset is never returned again, and the '@' test
    // skips the full check on most bytes.
    for (size_t at = from + 1; at + HUB_EVENT_HEADER_BYTES <= size; ++at)
        if (journal[at] == '@' && hubEventRecordProblem(journal, size, at).empty())
            return at;
    return size;
}

size_t hubJournalAppendOffset(const unsigned char* journal, size_t size)
{
    // The end of the last whole record, read as a reader reads: record after
    // record, past anything else to the next whole one.
    size_t wholeEnd = 0;
    size_t at = 0;
    // Each pass moves at forward, by at least 15 for a whole record, so the loop ends.
    while (at < size) {
        if (hubEventRecordProblem(journal, size, at).empty()) {
            at += hubEventRecordLength(journal, at);
            wholeEnd = at;
        } else {
            at = nextWholeHubEventRecord(journal, size, at);
        }
    }
    // A longer tail is no interrupted append: it stays, and so does what a
    // reader may make of it.
    return size - wholeEnd < static_cast<size_t>(HUB_EVENT_RECORD_MAX) ? wholeEnd : size;
}
