// qor-journal: lists the records of a hub event journal for people, checks
// each record's checksum, and reads past a torn or corrupt stretch to the next
// whole record, reporting each stretch it skipped by its offset and length.
#include "HubJournal.h"
#include "JournalReader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const long long CONTROLLER_EPOCH = 820454400;  // 1996-01-01 00:00:00 UTC

// Controller time counts seconds from CONTROLLER_EPOCH, so 0 prints "1996-01-01 00:00:00 UTC" and
// 86400 the next midnight; gmtime_r keeps the result in UTC whatever the local zone.
std::string utcOf(uint32_t controllerTime)
{
    const time_t t = static_cast<time_t>(CONTROLLER_EPOCH + controllerTime);
    tm fields{};
    gmtime_r(&t, &fields);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &fields);
    return text;
}

// Escapes quote and backslash so the result can sit between double quotes, keeps other printable
// ASCII, and writes every other byte as \xNN, so a newline becomes \x0a.
std::string printable(const std::string& bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            // Eight bytes hold the four characters of \xNN and the terminating zero.
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    return text;
}

// Gives two lowercase hex digits per byte, so "AB" becomes "4142"; in the JSON this keeps the
// exact bytes that printable() escapes.
std::string hexOf(const std::string& bytes)
{
    std::string hex;
    char pair[3];
    for (unsigned char c : bytes) {
        snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    return hex;
}

// Goes to standard error in both output modes, so standard output holds only the listing or the
// JSON lines.
void reportSkipped(const JournalReading& reading)
{
    for (const SkippedStretch& s : reading.skipped)
        fprintf(stderr, "qor-journal: skipped %zu bytes at offset %zu: %s\n", s.length, s.offset, s.problem.c_str());
}

size_t skippedBytes(const JournalReading& reading)
{
    size_t bytes = 0;
    for (const SkippedStretch& s : reading.skipped)
        bytes += s.length;
    return bytes;
}

void printText(const JournalReading& reading, size_t fileSize)
{
    for (const JournalRecord& r : reading.records)
        printf("%6zu  event %3d  time %10u  %s  \"%s\"\n", r.offset, r.event, r.time, utcOf(r.time).c_str(),
               printable(r.text).c_str());
    // front() is reached only in the branch where skipped is non-empty.
    if (reading.skipped.empty())
        printf("%zu records, %zu bytes, all whole\n", reading.records.size(), fileSize);
    else
        printf("%zu whole records, %zu bytes; %zu bytes skipped in %zu stretches, the first at offset %zu\n",
               reading.records.size(), fileSize, skippedBytes(reading), reading.skipped.size(),
               reading.skipped.front().offset);
}

// Writes one JSON object per record line, then one summary object as the last line, which repeats
// the skipped stretches and adds hubJournalAppendOffset's result.
void printJson(const JournalReading& reading, const std::vector<unsigned char>& file)
{
    for (const JournalRecord& r : reading.records) {
        nlohmann::json line = {{"offset", r.offset},  {"event", r.event},           {"time", r.time},
                               {"utc", utcOf(r.time)}, {"text_hex", hexOf(r.text)}, {"text", printable(r.text)}};
        printf("%s\n", line.dump().c_str());
    }
    nlohmann::json skipped = nlohmann::json::array();
    for (const SkippedStretch& s : reading.skipped)
        skipped.push_back({{"offset", s.offset}, {"length", s.length}, {"problem", s.problem}});
    const size_t fileSize = file.size();
    nlohmann::json summary = {{"records", reading.records.size()},
                              {"bytes", fileSize},
                              {"whole", reading.skipped.empty()},
                              {"skipped", skipped},
                              {"next_append_at", hubJournalAppendOffset(file.data(), fileSize)}};
    printf("%s\n", summary.dump().c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    // --json counts only as the first of exactly two arguments; the journal is always the last
    // argument.
    const bool json = argc == 3 && std::string(argv[1]) == "--json";
    // A last argument of --help prints the usage to standard error and exits 2, like any wrong
    // argument count.
    if (!(argc == 2 || json) || std::string(argv[argc - 1]) == "--help") {
        fprintf(stderr, "Usage: qor-journal [--json] JOURNAL\n"
                        "Lists the records of a hub event journal (for example hub_events.bin) and checks them.\n"
                        "A stretch that is not a whole record (a torn tail, garbage between records) is skipped\n"
                        "up to the next record whose magic, length and checksum hold; each skipped stretch is\n"
                        "reported on standard error (offset, length, why) and, with --json, in the summary,\n"
                        "which also gives the offset where the hub's writer puts its next record\n"
                        "(next_append_at: the end, or where a torn tail that it cuts away begins).\n"
                        "Exit status: 0 when the file is whole records only, 1 when something was skipped,\n"
                        "2 when it cannot be read.\n");
        return 2;
    }
    std::ifstream in(argv[argc - 1], std::ios::binary);
    if (!in) {
        perror(argv[argc - 1]);
        return 2;
    }
    // The extra parentheses make this a vector built from the whole stream, not a function
    // declaration; istreambuf_iterator reads every byte unformatted.
    const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const JournalReading reading = readJournal(file);
    reportSkipped(reading);
    if (json)
        printJson(reading, file);
    else
        printText(reading, file.size());
    // Status 1 means some stretch was skipped, even though the records around it were listed.
    return reading.skipped.empty() ? 0 : 1;
}
