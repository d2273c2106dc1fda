// Console texts put together without the streams must print what the streams
// printed: the streams themselves are the yardstick.
#include "ConsoleText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <iomanip>
#include <sstream>

namespace {

// Seven prints as 7 through the streams' conversion to int, and the test holds ConsoleText to the
// same result.
enum Code : int { Zero, Seven = 7 };

// The yardstick: an ostringstream with default formatting, so its text is what the standard
// streams print.
template <typename T>
std::string byStream(T value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// The same value goes through ConsoleText's operator<<, and its str() is what gets compared.
template <typename T>
std::string byText(T value)
{
    return (ConsoleText() << value).str();
}

TEST(ConsoleTextTest, NumbersCharactersAndTextsAsTheStreamsPrintThem)
{
    EXPECT_EQ(byText(0), byStream(0));
    EXPECT_EQ(byText(-1), byStream(-1));
    // The extremes of each signed and unsigned width check the sign and the widest magnitudes.
    EXPECT_EQ(byText(INT_MIN), byStream(INT_MIN));
    EXPECT_EQ(byText(UINT32_MAX), byStream(UINT32_MAX));
    EXPECT_EQ(byText(LLONG_MIN), byStream(LLONG_MIN));
    EXPECT_EQ(byText(ULLONG_MAX), byStream(ULLONG_MAX));
    EXPECT_EQ(byText(static_cast<unsigned short>(65535)), byStream(static_cast<unsigned short>(65535)));
    EXPECT_EQ(byText(static_cast<size_t>(2)), byStream(static_cast<size_t>(2)));
    EXPECT_EQ(byText(Seven), byStream(Seven));
    // A char must print as the character itself, a byte above 0x7F must pass unchanged, and a
    // std::string with an embedded NUL must keep all three bytes.
    EXPECT_EQ(byText('\t'), byStream('\t'));
    EXPECT_EQ(byText("\xA0# "), byStream("\xA0# "));
    EXPECT_EQ(byText(std::string("a\0b", 3)), byStream(std::string("a\0b", 3)));
    EXPECT_EQ((ConsoleText() << "ERR " << Seven << " " << 240 << '-' << std::string("x")).str(), "ERR 7 240-x");
}

TEST(ConsoleTextTest, UpperHexAsTheStreamsPrintIt)
{
    // Width 0 means no padding, and a wider value is not cut: 0xABC at width 2 gives "ABC".
    const struct {
        unsigned long value;
        int width;
    } cases[] = {{0, 0}, {0, 2}, {0xD, 0}, {0xD, 2}, {0xFF, 2}, {0xABC, 2}, {0xFFFFFFFF, 0}, {0x1F, 8}};
    for (const auto& c : cases) {
        std::ostringstream expected;
        expected << std::uppercase << std::hex << std::setfill('0') << std::setw(c.width) << c.value;
        EXPECT_EQ(upperHex(c.value, c.width), expected.str()) << c.value << " width " << c.width;
    }
}

}  // namespace
