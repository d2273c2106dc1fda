/*
 * Checks printFileStat, which prints a file's stat fields as 13 decimal lines on stdout and raises
 * StatFailed carrying errno when stat fails. Each test makes its own mkdtemp folder, captures
 * stdout around the call and removes the folder before asserting, so a failed assertion leaves no
 * files behind.
 */
#include "StartupTest.h"

#include "OrvelStartup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace {

// getline drops each '\n', so text ending in a line end gives no empty last element and the count
// stays at 13.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(PrintFileStatTest, PrintsThirteenNumbersInStatOrder)
{
    std::string pattern = testing::TempDir() + "qor-stat-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string file = pattern + "/five";
    writeFile(file, "12345");
    // A fixed 0640 makes the mode line independent of the umask: a regular file then prints
    // S_IFREG | 0640.
    chmod(file.c_str(), 0640);
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);

    testing::internal::CaptureStdout();
    printFileStat(file);
    const auto lines = linesOf(testing::internal::GetCapturedStdout());
    std::filesystem::remove_all(pattern);

    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[1], std::to_string(info.st_ino));
    EXPECT_EQ(lines[2], std::to_string(S_IFREG | 0640));
    EXPECT_EQ(lines[3], "1");
    EXPECT_EQ(lines[4], std::to_string(getuid()));
    EXPECT_EQ(lines[7], "5");
    EXPECT_EQ(lines[11], std::to_string(info.st_mtime));
    for (const auto& line : lines)
        EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << line;
}

TEST(PrintFileStatTest, AMissingPathRaisesStatFailedWithErrno)
{
    EXPECT_EQ(outcomeOf([] { printFileStat(testing::TempDir() + "qor-no-such-file/x"); }),
              raised(oerr::StatFailed, ENOENT));
    EXPECT_EQ(outcomeOf([] { printFileStat(""); }), raised(oerr::StatFailed, ENOENT));
}

// On the 32-bit hub too: a file past 2 GiB is stat'ed, not an EOVERFLOW.
TEST(PrintFileStatTest, AFilePastTwoGibibytesShowsItsWholeSize)
{
    std::string pattern = testing::TempDir() + "qor-stat-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string file = pattern + "/sparse";
    const long long size = 3LL << 30;
    writeFile(file, "");
    // truncate makes a sparse file of 3 << 30 = 3221225472 bytes without writing data; the size
    // line must show the whole value.
    ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(size)), 0);

    testing::internal::CaptureStdout();
    const Outcome outcome = outcomeOf([&] { printFileStat(file); });
    const auto lines = linesOf(testing::internal::GetCapturedStdout());
    std::filesystem::remove_all(pattern);

    EXPECT_EQ(outcome, NOTHING_RAISED);
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[7], std::to_string(size));
}

}  // namespace
