#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reading a hub event journal: whole records from the start. A stretch that
// does not begin a whole record (a tail torn by a power cut, garbage between
// records) is skipped up to the next offset where a whole record begins, and
// noted, so one torn record hides none of the records written after it.

struct JournalRecord {
    size_t offset;
    uint32_t time;
    int event;
    std::string text;
};

struct SkippedStretch {
    size_t offset;
    size_t length;
    std::string problem;  // why no whole record begins at offset
};

struct JournalReading {
    std::vector<JournalRecord> records;
    std::vector<SkippedStretch> skipped;  // in file order; empty when every byte belonged to a whole record
};

// Why the record at `at` (below file.size()) is not whole, or empty when it is.
std::string checkJournalRecord(const std::vector<unsigned char>& file, size_t at);

JournalReading readJournal(const std::vector<unsigned char>& file);
