/*
 * Turns an exception into two texts: a full line for the console through printErrLine, and a short
 * one for the keypads. report sends both texts, while logWarning sends only the console line. An
 * OrvelException contributes its code, its optional detail and where it was raised; any other
 * exception contributes only its type name and what().
 */
#include "ErrorReporter.h"

#include "ConsoleText.h"
#include "OrvelException.h"
#include "PrintKeypad.h"

#include <cstdint>
#include <typeinfo>

ErrorReporter gErrorReporter;

ErrorReporter* reporter()
{
    return &gErrorReporter;
}

std::string ErrorReporter::consoleText(const char* prefix, const std::exception& e)
{
    ConsoleText text;
    // typeid names are implementation-defined and may be mangled.
    text << prefix << typeid(e).name() << ": ";
    if (const auto* orvel = dynamic_cast<const OrvelException*>(&e)) {
        text << "#" << orvel->code;
        if (orvel->hasDetail)
            text << ", detail #" << orvel->detail;
        text << " (thrown from " << orvel->source.file << ":" << orvel->source.line << ")";
    } else {
        text << e.what();
    }
    return text.str();
}

std::string ErrorReporter::keypadText(const std::exception& e)
{
    ConsoleText text;
    const auto* orvel = dynamic_cast<const OrvelException*>(&e);
    if (orvel == nullptr) {
        text << "ERROR: " << typeid(e).name();
    } else if (orvel->hasDetail) {
        // The detail in hexadecimal fits the 16-byte display better; negative
        // values show as their 32-bit pattern.
        const uint32_t bits = static_cast<uint32_t>(orvel->detail);
        text << "ERR " << orvel->code << " " << orvel->source.line << " " << upperHex(bits);
    } else {
        text << "ERROR" << "\xA0" << "# " << orvel->code << "-" << orvel->source.line;
    }
    return text.str();
}

void ErrorReporter::report(std::exception& e)
{
    printErrLine(consoleText("ERROR: ", e));
    print_To_Keypad(keypadText(e).c_str());
}

void ErrorReporter::logWarning(std::exception& e)
{
    printErrLine(consoleText("WARNING: ", e));
}
