/*
 * Tests logHubEvent, the hub event journal writer, and the host's qor-journal reader against the
 * record layout the checks spell out: the magic "@QOR", a big-endian body length at offset 4, a
 * CRC16 of the body at 6, and a body from offset 8 holding the controller time, the event byte, a
 * 0xFF byte, the text length and up to 255 text bytes, 15 bytes plus the text in all. Journals are
 * either written byte by byte with writeJournal or appended through JournalTest::log, then
 * compared as bytes or handed to the reader for its verdict. Several tests fork writers to check
 * that concurrent appends, a held lock and a file-size limit leave only whole records.
 */
#include "JournalFile.h"
#include "SimTest.h"

#include "HubJournal.h"
#include "PrintKeypad.h"
#include "misc.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <sstream>

namespace {

using Json = SimControl::Json;

class JournalTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        // Every test starts with no journal file, so the first record written lies at offset 0.
        removeJournal();
    }

    // Runs logHubEvent with both its standard output and error captured, the stdout capture nested
    // inside the stderr one so that both are kept; out and err are filled only when given, and the
    // result is logHubEvent's own.
    bool log(int event, const char* text, std::string* out = nullptr, std::string* err = nullptr)
    {
        bool ok = false;
        std::string o;
        const std::string e = stderrOf([&] { o = stdoutOf([&] { ok = logHubEvent(event, text); }); });
        if (out != nullptr)
            *out = o;
        if (err != nullptr)
            *err = e;
        return ok;
    }
};

TEST_F(JournalTest, Event99WithAnEmptyTextIsTheWorkedRecord)
{
    std::string out;
    EXPECT_TRUE(log(99, "", &out));
    // The whole 15-byte record for an empty text: nothing follows the length byte at offset 14.
    const Bytes expected = {'@', 'Q', 'O', 'R', 0x00, 0x07, 0xDE, 0x89, 0x35, 0x02, 0x97, 0x85, 0x63, 0xFF, 0x00};
    EXPECT_EQ(journalBytes(), expected);
    EXPECT_EQ(out, "qorutil: Wrote hub-event #99 \"\"\n");
    // Exactly one command pair reaches the sim during the write.
    EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{{0x22, 0x04}}));
}

// storedEvent is the event as the one byte at offset 12 holds it, and storedLength the count of
// text bytes kept.
struct RecordCase {
    const char* name;
    int event;
    std::string text;
    bool nullText;
    int storedEvent;
    size_t storedLength;
};

TEST_F(JournalTest, EventsAndTextsAreStoredAsTheRecordLayoutSays)
{
    // Worked values: 1234 is stored as 1234 mod 256 = 210 and -1 as 255; texts over 255 bytes are
    // cut to 255; a null text is stored like an empty one; quote, newline, 0xFF and "$(rm)" are
    // stored unchanged, 8 bytes.
    const RecordCase cases[] = {
        {"hello world", 1234, "hello world", false, 210, 11},
        {"negative event", -1, "x", false, 255, 1},
        {"null text", 5, "", true, 5, 0},
        {"255 bytes", 7, std::string(255, 'a'), false, 7, 255},
        {"300 bytes cut to 255", 8, std::string(300, 'b'), false, 8, 255},
        {"raw bytes", 9, "\"\n\xFF$(rm)", false, 9, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeJournal();
        std::string out;
        EXPECT_TRUE(log(c.event, c.nullText ? nullptr : c.text.c_str(), &out));
        const Bytes journal = journalBytes();
        // 15 fixed bytes plus the stored text, e.g. 15 + 11 = 26 for "hello world".
        ASSERT_EQ(journal.size(), 15 + c.storedLength);
        const size_t bodyLength = 7 + c.storedLength;
        // The body length counts from offset 8: four time bytes, the event, 0xFF and the length
        // byte, then the text, so 7 + 11 = 18 for "hello world".
        EXPECT_EQ(journal[4] << 8 | journal[5], static_cast<int>(bodyLength));
        // The CRC covers exactly the body, from offset 8 for bodyLength bytes, not the magic or
        // the length field.
        EXPECT_EQ(journal[6] << 8 | journal[7], CRC16(&journal[8], static_cast<unsigned short>(bodyLength)));
        EXPECT_EQ(recordTime(journal), 889362309u);
        EXPECT_EQ(journal[12], c.storedEvent);
        EXPECT_EQ(journal[13], 0xFF);
        EXPECT_EQ(journal[14], c.storedLength);
        EXPECT_EQ(std::string(journal.begin() + 15, journal.end()), c.text.substr(0, c.storedLength));
        // The message shows the stored event number but the text as given, not as cut: the
        // 300-byte case prints all 300 bytes.
        EXPECT_EQ(out, "qorutil: Wrote hub-event #" + std::to_string(c.storedEvent) + " \"" + c.text + "\"\n");
    }
}

TEST_F(JournalTest, RecordsFollowEachOtherBackToBack)
{
    EXPECT_TRUE(log(1, "first"));
    EXPECT_TRUE(log(2, "second"));
    const Bytes journal = journalBytes();
    // "first" makes 15 + 5 = 20 bytes and "second" 15 + 6 = 21, so the second record's magic
    // starts at 20 and its event byte is at 20 + 12.
    ASSERT_EQ(journal.size(), 20u + 21u);
    EXPECT_EQ(std::string(journal.begin() + 20, journal.begin() + 24), "@QOR");
    EXPECT_EQ(journal[20 + 12], 2);
}

// Builds one whole record the way the journal stores it.
Bytes record(int event, const std::string& text)
{
    unsigned char whole[HUB_EVENT_RECORD_MAX];
    // The buffer holds the longest record; buildHubEventRecord fills it and returns the bytes
    // used, and the fixed time gives every built record the same time field.
    const int length = buildHubEventRecord(whole, 0x35029785, event, text.c_str());
    return Bytes(whole, whole + length);
}

Bytes joined(std::initializer_list<Bytes> parts)
{
    size_t size = 0;
    for (const Bytes& part : parts)
        size += part.size();
    Bytes all;
    // Reserving the summed size first lets the appends below run without reallocating.
    all.reserve(size);
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

void writeJournal(const Bytes& bytes)
{
    // trunc replaces whatever journal an earlier case left.
    std::ofstream out("/mnt/app/client/hub_events.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Damage as a power cut or a bad block leaves it, and records appended after
// it by a writer that appends blindly (as older writers did): the reader names
// each skipped stretch and reads every whole record, those after the damage
// included.
TEST_F(JournalTest, TheJournalReaderSkipsDamageToTheNextWholeRecord)
{
    // Records of 20, 21 and 20 bytes, so the offsets in the cases below follow from these lengths.
    const Bytes first = record(1, "first"), second = record(2, "second"), third = record(3, "third");
    struct Case {
        const char* name;
        Bytes journal;
        const char* verdict;
        const char* stderrLine;
    };
    // Torn tail: 20 + 18 = 38 bytes; the second body is 13 bytes and only 18 - 8 = 10 are there.
    // Torn then appended: the five kept bytes and third's leading '@' (64) are read as a length of
    // 64, with 45 - 28 = 17 bytes left. Garbage: it starts at 20 + 21 = 41, and 41 + 12 + 20 = 73
    // bytes in all.
    const Case cases[] = {
        {"torn tail", joined({first, Bytes(second.begin(), second.end() - 3)}),
         "1 whole records, 38 bytes; 18 bytes skipped in 1 stretches, the first at offset 20",
         "qor-journal: skipped 18 bytes at offset 20: body incomplete (10 of 13 bytes)"},
        {"torn record, then an append", joined({first, Bytes(second.begin(), second.begin() + 5), third}),
         "2 whole records, 45 bytes; 5 bytes skipped in 1 stretches",
         "qor-journal: skipped 5 bytes at offset 20: body incomplete (17 of 64 bytes)"},
        {"garbage between records", joined({first, second, Bytes{0, 0, 0, '@', 'Q', 'O', '@', 'Q', 'O', 'R', 0xFF, 0xFF}, third}),
         "3 whole records, 73 bytes; 12 bytes skipped in 1 stretches, the first at offset 41",
         "qor-journal: skipped 12 bytes at offset 41: no \"@QOR\" magic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeJournal(c.journal);
        std::string verdict;
        // The reader exits with 1 in every case here, since each one skips something.
        EXPECT_EQ(journalReaderStatus(SimControl::toolsDir(), verdict), 1);
        EXPECT_NE(verdict.find(c.verdict), std::string::npos) << verdict;
        EXPECT_NE(verdict.find(c.stderrLine), std::string::npos) << verdict;
    }
}

// A power cut during an append leaves part of a record at the end. The writer
// cuts that away before it appends, so that its record starts where a reader
// taking records back to back looks for one; whatever may be a record stays.
TEST_F(JournalTest, TheWriterCutsWhatAnInterruptedAppendLeftBeforeItAppends)
{
    const Bytes first = record(1, "first"), second = record(2, "second"), third = record(3, "third");
    const Bytes garbage = {0, 0, 0, '@', 'Q', 'O', '@', 'Q', 'O', 'R', 0xFF, 0xFF};
    struct Case {
        const char* name;
        Bytes before;
        Bytes kept;  // what the writer keeps of it
        int readerStatus;
    };
    // A partial record at the very end is cut: a torn header, a torn body, zeros, or a file
    // holding only a torn record. Bytes that a whole record follows, or a tail as long as the
    // longest record, stay, and those journals leave the reader with status 1.
    const Case cases[] = {
        {"a torn header", joined({first, Bytes(second.begin(), second.begin() + 5)}), first, 0},
        {"a torn body", joined({first, Bytes(second.begin(), second.end() - 1)}), first, 0},
        {"zeros past the last record", joined({first, Bytes(200, 0)}), first, 0},
        {"a torn first record", Bytes(second.begin(), second.begin() + 9), Bytes(), 0},
        {"a record after a torn one", joined({Bytes(second.begin(), second.begin() + 5), first}),
         joined({Bytes(second.begin(), second.begin() + 5), first}), 1},
        {"damage between whole records", joined({first, garbage, second}), joined({first, garbage, second}), 1},
        {"a tail as long as a record", joined({first, Bytes(HUB_EVENT_RECORD_MAX, 'x')}),
         joined({first, Bytes(HUB_EVENT_RECORD_MAX, 'x')}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeJournal(c.before);
        std::string err;
        // The append itself must print nothing on standard error, cut or no cut.
        EXPECT_TRUE(log(3, "third", nullptr, &err));
        EXPECT_EQ(err, "");
        // The file is what the writer kept, followed directly by the new 20-byte record.
        EXPECT_EQ(journalBytes(), joined({c.kept, third}));
        std::string verdict;
        EXPECT_EQ(journalReaderStatus(SimControl::toolsDir(), verdict), c.readerStatus) << verdict;
    }
}

TEST_F(JournalTest, ANewJournalIsReadableByAllAndWritableByItsOwner)
{
    // With a zero umask the file's mode is exactly what the writer asks for when it creates it;
    // the old mask is put back before any check.
    const mode_t old = umask(0);
    EXPECT_TRUE(log(1, "x"));
    umask(old);
    struct stat info {};
    ASSERT_EQ(stat("/mnt/app/client/hub_events.bin", &info), 0);
    // 07777 keeps the setuid, setgid and sticky bits with the permissions, so none of them may be
    // set.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(JournalTest, WithoutAClockTheRecordHoldsTimeZeroAndTheResultIsFalse)
{
    // The sim sends no replies, so the clock read fails, yet the record is still written with time
    // zero and its message printed.
    sim.configure({{"faults", {{"no_reply", true}}}});
    std::string out, err;
    EXPECT_FALSE(log(3, "no clock", &out, &err));
    EXPECT_EQ(err, "FSKP: failed to read chip RTC\n");
    EXPECT_EQ(out, "qorutil: Wrote hub-event #3 \"no clock\"\n");
    const Bytes journal = journalBytes();
    // 23 = 15 + 8, the length of "no clock".
    ASSERT_EQ(journal.size(), 23u);
    EXPECT_EQ(recordTime(journal), 0u);

    removeJournal();
    ASSERT_TRUE(SimControl::removeDevice());
    // With the device gone the result is again false and the time zero, but nothing is printed on
    // standard error.
    const bool ok = log(4, "", &out, &err);
    // The device is put back before the checks so that a failing check leaves it in place for the
    // tests that follow.
    ASSERT_TRUE(SimControl::restoreDevice());
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "") << "a missing device is not reported here";
    EXPECT_EQ(recordTime(journalBytes()), 0u);
}

TEST_F(JournalTest, AMissingClientFolderIsReportedWithThePath)
{
    ASSERT_EQ(rmdir("/mnt/app/client"), 0);
    std::string out, err;
    const bool ok = log(1, "x", &out, &err);
    // The folder is made again before the checks so that later tests find it; nothing is printed
    // on standard output, as no record was written.
    mkdir("/mnt/app/client", 0755);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "/mnt/app/client/hub_events.bin: No such file or directory\n");
    EXPECT_EQ(out, "");
}

TEST_F(JournalTest, ARecordThatDoesNotFitIsCutAwayAgain)
{
    // A one-page file system holding fifteen 270-byte records: 46 bytes are left.
    ASSERT_EQ(mount("journal", "/mnt/app/client", "tmpfs", 0, "size=4k"), 0);
    Bytes fifteen;
    for (int i = 0; i < 15; ++i) {
        const Bytes r = record(i, std::string(255, 'r'));
        // Each record is 15 + 255 = 270 bytes, 4050 in all of the 4096.
        fifteen.insert(fifteen.end(), r.begin(), r.end());
    }
    {
        std::ofstream out("/mnt/app/client/hub_events.bin", std::ios::binary);
        // The stream closes at the end of this block, so the bytes are on the file system before
        // the writer opens the file.
        out.write(reinterpret_cast<const char*>(fifteen.data()), static_cast<std::streamsize>(fifteen.size()));
    }
    std::string out, err;
    // Another 270-byte record cannot fit in the 46 bytes left.
    const bool ok = log(42, std::string(255, 'x').c_str(), &out, &err);
    const Bytes after = journalBytes();
    std::string verdict;
    const int readerStatus = journalReaderStatus(SimControl::toolsDir(), verdict);
    // Results are read first because the bytes live on the tmpfs; it is detached before the checks
    // so that a failure cannot leave it mounted.
    umount2("/mnt/app/client", MNT_DETACH);

    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "/mnt/app/client/hub_events.bin: No space left on device\n");
    EXPECT_EQ(out, "");
    // The part of the record that fit has been cut away again, leaving the fifteen records as they
    // were.
    EXPECT_EQ(after, fifteen);
    EXPECT_EQ(readerStatus, 0) << verdict;
}

TEST_F(JournalTest, TwoWritersAtOnceLeaveOnlyWholeRecords)
{
    const int perWriter = 12;
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = fork();
        if (writers[w] == 0) {
            for (int i = 0; i < perWriter; ++i) {
                const std::string text = "writer " + std::to_string(w) + " record " + std::to_string(i) +
                                         std::string(static_cast<size_t>(i * 20), '.');
                logHubEvent(w, text.c_str());
            }
            // _exit leaves the child without running the test framework's exit handling.
            _exit(0);
        }
    }
    // Both writers must be done before the journal is read.
    for (pid_t writer : writers) {
        int status = 0;
        waitpid(writer, &status, 0);
    }
    std::string verdict;
    EXPECT_EQ(journalReaderStatus(SimControl::toolsDir(), verdict), 0) << verdict;
    // Every one of the 24 appends must be there as a whole record.
    EXPECT_NE(verdict.find(std::to_string(2 * perWriter) + " records"), std::string::npos) << verdict;
}

// A writer that cuts its own partly written record away must not cut into a
// record that another writer appended in the meantime: writers take turns.
TEST_F(JournalTest, AWriterWaitsWhileAnotherHoldsTheJournal)
{
    // The test takes the exclusive flock itself; the child writer below must block until it is let
    // go.
    const int held = open("/mnt/app/client/hub_events.bin", O_RDWR | O_CREAT, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const pid_t writer = fork();
    if (writer == 0)
        _exit(logHubEvent(7, "waited") ? 0 : 1);
    usleep(300 * 1000);
    int status = 0;
    // After 300 ms the writer must still be running (WNOHANG returns 0) and the file still empty.
    EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the writer did not wait for the lock";
    EXPECT_TRUE(journalBytes().empty());
    flock(held, LOCK_UN);
    close(held);
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const Bytes written = journalBytes();
    // 21 = 15 + 6, the length of "waited".
    ASSERT_EQ(written.size(), 21u) << "one whole record, written after the lock was let go";
    EXPECT_EQ(written[12], 7);
    EXPECT_EQ(std::string(written.begin() + 15, written.end()), "waited");
}

// One writer's file-size limit runs out part-way through its record (as a full
// file system would, but for that writer alone), while the other goes on
// appending. Every append reported as done is in the journal, whole.
TEST_F(JournalTest, TwoWritersOneOfThemOutOfSpaceLeaveOnlyWholeRecords)
{
    sim.configure({{"processing_ms", 0}, {"wire_time", false}});
    const int perWriter = 20;
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = fork();
        if (writers[w] == 0) {
            if (w == 0) {
                // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing
                // the writer.
                signal(SIGXFSZ, SIG_IGN);
                // Only writer 0 gets the limit: once the shared journal reaches 3001 bytes, its
                // writes fail part-way through, while writer 1 goes on appending.
                const rlimit limit{3001, 3001};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            // A record is written, and its message printed, also when the
            // clock read loses the line to the other writer.
            if (freopen(("/tmp/writer-" + std::to_string(w)).c_str(), "w", stdout) == nullptr)
                _exit(2);
            for (int i = 0; i < perWriter; ++i) {
                const std::string text = "writer " + std::to_string(w) + " record " + std::to_string(i) +
                                         std::string(static_cast<size_t>(100 + i * 7), '.');
                logHubEvent(w, text.c_str());
            }
            // _exit does not flush stdio, so the messages must be flushed here to reach the file.
            fflush(stdout);
            _exit(0);
        }
    }
    size_t reported = 0;
    for (int w = 0; w < 2; ++w) {
        // Each file is read only after its writer has ended.
        waitpid(writers[w], nullptr, 0);
        // journalBytes serves here as a plain file reader for the writer's captured output.
        const Bytes printed = journalBytes(("/tmp/writer-" + std::to_string(w)).c_str());
        std::istringstream out(std::string(printed.begin(), printed.end()));
        for (std::string line; std::getline(out, line);)
            reported += line.rfind("qorutil: Wrote hub-event", 0) == 0 ? 1 : 0;
    }
    std::string verdict;
    EXPECT_EQ(journalReaderStatus(SimControl::toolsDir(), verdict), 0) << verdict;
    // The reader must count exactly as many records as the writers reported, and skip nothing.
    EXPECT_NE(verdict.find("\n" + std::to_string(reported) + " records, "), std::string::npos) << verdict;
}

}  // namespace
