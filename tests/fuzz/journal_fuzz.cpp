// The hub event journal, written by the programs' record builder and read by
// the journal reader. Input: records, each an event (4 bytes), a controller
// time (4 bytes), a text length (2 bytes: bit 15 set means a null text) and
// that many text bytes, zero bytes included. Every record built must read back
// whole with its event, time and text (cut at its first zero byte and to 255
// bytes); a journal cut inside its last record reads as a torn tail there,
// records appended after that torn tail are read past it, and the writer cuts
// the torn tail before it appends; and the input itself
// read as a journal must give a consistent account: whole records and skipped
// stretches that tile the file, no whole record begun inside a skipped one.
#include "Fuzz.h"

#include "HubJournal.h"
#include "JournalReader.h"
#include "misc.h"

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

// Whether the record layout holds at `at`, taken straight from the layout:
// "@QOR", body length L of at least 7 with all L bytes there, the body's
// CRC-16/ARC, 0xFF at offset 13 and n + 7 = L. Where it holds, no reader of
// this format can tell the bytes from a record its writer made.
bool layoutHolds(const std::vector<unsigned char>& file, size_t at)
{
    if (file.size() - at < 15 || std::memcmp(&file[at], "@QOR", 4) != 0)
        return false;
    const size_t length = static_cast<size_t>(file[at + 4] << 8 | file[at + 5]);
    if (length < 7 || file.size() - at - 8 < length || file[at + 13] != 0xFF || file[at + 14] + 7u != length)
        return false;
    return CRC16(&file[at + 8], static_cast<unsigned short>(length)) == (file[at + 6] << 8 | file[at + 7]);
}

// The first offset in [from, to) where the layout holds, or `to`.
size_t firstRecordIn(const std::vector<unsigned char>& file, size_t from, size_t to)
{
    for (size_t at = from; at < to; ++at)
        if (layoutHolds(file, at))
            return at;
    return to;
}

// Reading `file`, whose records before `last` are those written: they read
// unchanged, and at `last` the reader goes on where the layout next holds, at
// or after `last`, skipping what lies between. Returns the reading.
JournalReading expectReadOnFrom(const std::vector<unsigned char>& file, const std::vector<Written>& written,
                                size_t last, size_t firstInvalidBefore, const char* what)
{
    const JournalReading reading = readJournal(file);
    const size_t before = written.size() - 1;
    FUZZ_CHECK(reading.records.size() >= before, "%s: %zu records read", what, reading.records.size());
    for (size_t i = 0; i < before; ++i)
        FUZZ_CHECK(reading.records[i].offset == written[i].offset && reading.records[i].text == written[i].text,
                   "%s: record %zu changed", what, i);
    const size_t next = firstRecordIn(file, last, firstInvalidBefore);
    if (next == last) {
        FUZZ_CHECK((reading.skipped.empty() || reading.skipped[0].offset > last) && reading.records.size() > before &&
                       reading.records[before].offset == last,
                   "%s: the layout holds at %zu, but no record read there", what, last);
        return reading;
    }
    FUZZ_CHECK(!reading.skipped.empty() && reading.skipped[0].offset == last && reading.skipped[0].length == next - last,
               "%s: expected %zu bytes skipped at %zu, read %zu stretches, the first %zu bytes at %zu", what,
               next - last, last, reading.skipped.size(), reading.skipped.empty() ? 0 : reading.skipped[0].length,
               reading.skipped.empty() ? 0 : reading.skipped[0].offset);
    return reading;
}

// The last record cut short, as a power cut leaves it; then the first record
// appended after it as a writer that appends blindly does (the journals such
// writers left behind), and as the programs' writer does, which cuts the torn
// tail away first.
void checkTornTail(const std::vector<unsigned char>& journal, const std::vector<Written>& written, size_t cut)
{
    if (written.empty())
        return;
    const size_t last = written.back().offset;
    const size_t keep = last + cut % (journal.size() - last);
    if (keep == last)
        return;
    std::vector<unsigned char> torn(journal.begin(), journal.begin() + static_cast<long>(keep));
    // The torn record's own bytes may hold the layout further on (its time or
    // text may spell a record); a reader rightly reads that.
    const JournalReading reading = expectReadOnFrom(torn, written, last, keep, "torn");
    const bool recordInsideTorn = firstRecordIn(torn, last, keep) != keep;
    if (!recordInsideTorn)
        FUZZ_CHECK(reading.skipped.size() == 1 && reading.records.size() == written.size() - 1,
                   "cut at %zu inside the record at %zu: read %zu records, %zu skipped stretches", keep, last,
                   reading.records.size(), reading.skipped.size());

    const size_t firstLength = written.size() > 1 ? written[1].offset : journal.size();
    std::vector<unsigned char> blind = torn;
    blind.insert(blind.end(), journal.begin(), journal.begin() + static_cast<long>(firstLength));
    // Where the torn bytes and the appended record's first bytes together
    // hold the layout at or after `last`, the reader rightly reads that record
    // and the appended one is hidden in it: the format cannot tell them apart.
    const JournalReading after = expectReadOnFrom(blind, written, last, keep, "appended blindly");
    if (firstRecordIn(blind, last, keep) == keep)
        FUZZ_CHECK(after.skipped.size() == 1 && after.records.size() == written.size() &&
                       after.records.back().offset == keep && after.records.back().text == written[0].text,
                   "a record appended after the torn one at %zu: read %zu records, %zu skipped stretches", last,
                   after.records.size(), after.skipped.size());

    // The programs' writer cuts exactly the torn record, unless the layout
    // holds inside it (then nothing that may be a record is cut).
    if (recordInsideTorn)
        return;
    const size_t appendAt = hubJournalAppendOffset(torn.data(), torn.size());
    FUZZ_CHECK(appendAt == last, "torn at %zu of the record at %zu: the writer appends at %zu", keep, last, appendAt);
    std::vector<unsigned char> mended(torn.begin(), torn.begin() + static_cast<long>(appendAt));
    mended.insert(mended.end(), journal.begin(), journal.begin() + static_cast<long>(firstLength));
    const JournalReading clean = readJournal(mended);
    FUZZ_CHECK(clean.skipped.empty() && clean.records.size() == written.size() && clean.records.back().offset == last &&
                   clean.records.back().text == written[0].text,
               "the writer's append after the torn record at %zu: %zu records, %zu skipped stretches", last,
               clean.records.size(), clean.skipped.size());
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
