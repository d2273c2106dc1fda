// The hub event journal, written by the programs' record builder and read by
// the journal reader. Input: records, each an event (4 bytes), a controller
// time (4 bytes), a text length (2 bytes: bit 15 set means a null text) and
// that many text bytes, zero bytes included. Every record built must read back
// whole with its event, time and text (cut at its first zero byte and to 255
// bytes); a journal cut inside its last record reads as a torn tail there, and
// records appended after that torn tail are read past it; and the input itself
// read as a journal must give a consistent account: whole records and skipped
// stretches that tile the file, no whole record begun inside a skipped one.
#include "Fuzz.h"

#include "HubJournal.h"
#include "JournalReader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Written {
    size_t offset;
    uint32_t time;
    int event;
    std::string text;
};

void checkReadBack(const std::vector<unsigned char>& journal, const std::vector<Written>& written)
{
    const JournalReading reading = readJournal(journal);
    FUZZ_CHECK(reading.skipped.empty(), "built journal of %zu bytes: %s at %zu", journal.size(),
               reading.skipped.empty() ? "" : reading.skipped[0].problem.c_str(),
               reading.skipped.empty() ? 0 : reading.skipped[0].offset);
    FUZZ_CHECK(reading.records.size() == written.size(), "%zu records read, %zu written", reading.records.size(),
               written.size());
    for (size_t i = 0; i < written.size(); ++i) {
        const JournalRecord& r = reading.records[i];
        const Written& w = written[i];
        FUZZ_CHECK(r.offset == w.offset && r.time == w.time && r.event == w.event && r.text == w.text,
                   "record %zu: offset %zu/%zu time %u/%u event %d/%d text %zu/%zu bytes", i, r.offset, w.offset, r.time,
                   w.time, r.event, w.event, r.text.size(), w.text.size());
    }
}

// The last record cut short, as a power cut leaves it, then the first record
// appended again after it, as the next boot's writer does.
void checkTornTail(const std::vector<unsigned char>& journal, const std::vector<Written>& written, size_t cut)
{
    if (written.empty() || written.back().text.find("@QOR") != std::string::npos)
        return;  // a record inside the torn one's text would rightly be read
    const size_t last = written.back().offset;
    const size_t keep = last + cut % (journal.size() - last);
    if (keep == last)
        return;
    std::vector<unsigned char> torn(journal.begin(), journal.begin() + static_cast<long>(keep));
    const JournalReading reading = readJournal(torn);
    FUZZ_CHECK(reading.skipped.size() == 1 && reading.skipped[0].offset == last &&
                   reading.skipped[0].length == keep - last && reading.records.size() == written.size() - 1,
               "cut at %zu inside the record at %zu: read %zu records, %zu skipped stretches", keep, last,
               reading.records.size(), reading.skipped.size());

    const size_t firstLength = written.size() > 1 ? written[1].offset : journal.size();
    // Where the bytes the cut took are those the appended record begins with,
    // the torn record reads whole again: no reader could tell.
    const size_t missing = journal.size() - keep;
    if (missing <= firstLength && std::equal(journal.begin() + static_cast<long>(keep), journal.end(), journal.begin()))
        return;
    torn.insert(torn.end(), journal.begin(), journal.begin() + static_cast<long>(firstLength));
    const JournalReading after = readJournal(torn);
    FUZZ_CHECK(after.skipped.size() == 1 && after.skipped[0].offset == last && after.skipped[0].length == keep - last &&
                   after.records.size() == written.size() && after.records.back().offset == keep &&
                   after.records.back().text == written[0].text,
               "a record appended after the torn one at %zu: read %zu records, %zu skipped stretches", last,
               after.records.size(), after.skipped.size());
}

// Whatever the bytes, the reader's account holds together, and each record it
// takes for whole is what the builder makes of its fields.
void checkAnyBytes(const uint8_t* data, size_t size)
{
    const std::vector<unsigned char> file(data, data + size);
    const JournalReading reading = readJournal(file);
    size_t next = 0;
    size_t stretch = 0;
    bool afterSkip = false;
    for (const JournalRecord& r : reading.records) {
        while (stretch < reading.skipped.size() && reading.skipped[stretch].offset < r.offset) {
            const SkippedStretch& s = reading.skipped[stretch++];
            FUZZ_CHECK(s.offset == next && !afterSkip, "stretch at %zu (expected %zu)", s.offset, next);
            next = s.offset + s.length;
            afterSkip = true;
        }
        FUZZ_CHECK(r.offset == next && r.event >= 0 && r.event <= 255 && r.text.size() <= HUB_EVENT_TEXT_MAX,
                   "record at %zu (expected %zu), event %d, %zu text bytes", r.offset, next, r.event, r.text.size());
        next = r.offset + 15 + r.text.size();
        afterSkip = false;
        if (r.text.find('\0') == std::string::npos) {
            unsigned char record[HUB_EVENT_RECORD_MAX];
            const int length = buildHubEventRecord(record, r.time, r.event, r.text.c_str());
            FUZZ_CHECK(static_cast<size_t>(length) == 15 + r.text.size() &&
                           std::memcmp(record, data + r.offset, static_cast<size_t>(length)) == 0,
                       "the record at %zu is not what the builder makes of its fields", r.offset);
        }
    }
    for (; stretch < reading.skipped.size(); ++stretch) {
        const SkippedStretch& s = reading.skipped[stretch];
        FUZZ_CHECK(s.offset == next && !afterSkip, "stretch at %zu (expected %zu)", s.offset, next);
        next = s.offset + s.length;
        afterSkip = true;
    }
    FUZZ_CHECK(next == size, "records and skipped stretches end at %zu of %zu", next, size);
    for (const SkippedStretch& s : reading.skipped) {
        FUZZ_CHECK(s.length > 0 && !s.problem.empty(), "empty stretch at %zu", s.offset);
        for (size_t at = s.offset; at < s.offset + s.length; ++at)
            FUZZ_CHECK(!checkJournalRecord(file, at).empty(), "a whole record at %zu inside the stretch skipped at %zu",
                       at, s.offset);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkAnyBytes(data, size);

    FuzzInput input(data, size);
    std::vector<unsigned char> journal;
    std::vector<Written> written;
    while (input.restSize() >= 10) {
        const int event = input.int32();
        const uint32_t time = static_cast<uint32_t>(input.bits(4));
        const unsigned lengthField = static_cast<unsigned>(input.bits(2));
        const bool nullText = (lengthField & 0x8000) != 0;
        size_t got = 0;
        const uint8_t* bytes = input.take(lengthField & 0x7FFF, got);
        const std::string given(reinterpret_cast<const char*>(bytes), got);

        unsigned char record[HUB_EVENT_RECORD_MAX];
        const int length = buildHubEventRecord(record, time, event, nullText ? nullptr : given.c_str());
        const std::string stored = nullText ? std::string() : std::string(given.c_str()).substr(0, HUB_EVENT_TEXT_MAX);
        FUZZ_CHECK(length == static_cast<int>(15 + stored.size()), "record of %d bytes for a %zu-byte text", length,
                   stored.size());
        written.push_back({journal.size(), time, event & 0xFF, stored});
        journal.insert(journal.end(), record, record + length);
    }
    checkReadBack(journal, written);
    checkTornTail(journal, written, size);
    return 0;
}
