#pragma once

#include <string>
#include <type_traits>

// Console lines and keypad texts, put together and written without the C++
// streams: their locale machinery would be most of a statically linked
// program. The bytes are those the streams wrote: numbers in decimal without
// grouping, hexadecimal in upper case on request.
class ConsoleText {
public:
    ConsoleText& operator<<(const char* text)
    {
        value += text;
        return *this;
    }
    ConsoleText& operator<<(const std::string& text)
    {
        value += text;
        return *this;
    }
    ConsoleText& operator<<(char c)
    {
        value += c;
        return *this;
    }
    // Integers and enumerations in decimal, as the streams print them (a char
    // goes to the overload above, as itself).
    template <typename Number,
              typename = std::enable_if_t<std::is_integral<Number>::value || std::is_enum<Number>::value>>
    ConsoleText& operator<<(Number number)
    {
        value += std::to_string(+static_cast<std::common_type_t<Number, int>>(number));
        return *this;
    }

    const std::string& str() const { return value; }

private:
    std::string value;
};

// value in upper-case hexadecimal digits, zero-filled to at least `width` digits.
std::string upperHex(unsigned long value, int width = 0);

// Standard output as std::cout wrote it: the text as it stands, flushed by the
// stream's own buffering (line by line in the programs).
void printOut(const std::string& text);
// One line, as std::endl ends it: the text, a line end and a flush.
void printOutLine(const std::string& text);
void printErrLine(const std::string& text);
