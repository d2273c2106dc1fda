/*
 * Builds upper-case hexadecimal text and writes console output through stdio without streams; the
 * line writers add the line end to the text, write it in one call and flush.
 */
#include "ConsoleText.h"

#include <cstdio>

std::string upperHex(unsigned long value, int width)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string digits;
    // The do-while always gives at least one digit, so 0 becomes "0"; for example, 0x1A with width
    // 4 gives "1A", padded to "001A".
    do {
        digits.insert(digits.begin(), DIGITS[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (static_cast<int>(digits.size()) < width)
        digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
    return digits;
}

namespace {
// One write for the whole line, also on the unbuffered standard error stream.
void writeLine(FILE* stream, const std::string& text)
{
    const std::string line = text + "\n";
    fwrite(line.data(), 1, line.size(), stream);
    fflush(stream);
}
}  // namespace

void printOut(const std::string& text)
{
    fwrite(text.data(), 1, text.size(), stdout);
}

void printOutLine(const std::string& text)
{
    writeLine(stdout, text);
}

void printErrLine(const std::string& text)
{
    writeLine(stderr, text);
}
