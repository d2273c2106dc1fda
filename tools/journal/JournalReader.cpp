/*
 * Walks a journal from offset zero, one record at a time: where hubEventRecordProblem names a
 * problem, the bytes up to nextWholeHubEventRecord become one skipped stretch; otherwise the
 * record is decoded and the walk moves past its full length.
 */
#include "JournalReader.h"

#include "HubJournal.h"

std::string checkJournalRecord(const std::vector<unsigned char>& file, size_t at)
{
    return hubEventRecordProblem(file.data(), file.size(), at);
}

JournalReading readJournal(const std::vector<unsigned char>& file)
{
    JournalReading reading;
    size_t at = 0;
    while (at < file.size()) {
        const std::string problem = checkJournalRecord(file, at);
        if (!problem.empty()) {
            const size_t next = nextWholeHubEventRecord(file.data(), file.size(), at);
            reading.skipped.push_back({at, next - at, problem});
            at = next;
            continue;
        }
        const size_t length = hubEventRecordLength(file.data(), at);
        const unsigned char* body = &file[at + HUB_EVENT_HEADER_BYTES];
        // The time is the first four body bytes, most significant first, so 00 00 01 02 gives 258;
        // the fifth byte is the event, and the text runs from the fixed body's end to the record's
        // end.
        const uint32_t time = static_cast<uint32_t>(body[0]) << 24 | body[1] << 16 | body[2] << 8 | body[3];
        reading.records.push_back(
            {at, time, body[4], std::string(body + HUB_EVENT_FIXED_BODY_BYTES, file.data() + at + length)});
        at += length;
    }
    return reading;
}
