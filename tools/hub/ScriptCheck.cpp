/*
 * Inspects the bytes of a file the hub is to start and records problems in a Findings list.
 * checkScript decides what the file is. An ELF program goes to checkProgram, which reads the
 * header's class, byte order, machine and flags. A script has its first line and interpreter
 * checked, then checkLineEnds counts CR LF line ends. The caller's role decides whether
 * interpreter and line-end faults are errors or warnings.
 */
#include "ScriptCheck.h"

#include <cstdint>
#include <set>

namespace {

// The only interpreters a #! line may name; any other path, /bin/bash included, is reported.
const std::set<std::string> HUB_SHELLS = {"/bin/sh", "/bin/ash"};

std::string firstLine(const std::string& content)
{
    // With no newline, find gives npos and the whole content is the first line.
    return content.substr(0, content.find('\n'));
}

// "#!  /bin/sh -e" gives "/bin/sh".
std::string interpreterOf(const std::string& line)
{
    // Searching from index 2 skips the "#!" itself; a line with nothing after it gives an empty
    // name.
    const auto start = line.find_first_not_of(" \t", 2);
    if (start == std::string::npos)
        return "";
    const auto end = line.find_first_of(" \t", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Makes bytes printable in a message: a CR shows as \r so the user can see it, and any other
// control or non-ASCII byte shows as ?.
std::string shown(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c >= 0x7f)
            out += "?";
        else
            out += static_cast<char>(c);
    }
    return out;
}

unsigned readLe16(const std::string& bytes, size_t at)
{
    // Reads two bytes at `at` as a little-endian number: bytes 0x34, 0x12 give 0x1234. The caller
    // must already have checked the length.
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

uint32_t readLe32(const std::string& bytes, size_t at)
{
    return readLe16(bytes, at) | readLe16(bytes, at + 2) << 16;
}

std::string machineName(unsigned machine)
{
    switch (machine) {
    case 3: return "32-bit x86";
    case 62: return "x86-64";
    case 183: return "64-bit ARM";
    case 8: return "MIPS";
    default: return "machine type " + std::to_string(machine);
    }
}

void checkProgram(const std::string& content, const std::string& name, Findings& findings)
{
    const std::string fix = "build it with the hub's cross compiler (arm-linux-gnueabi-g++, soft-float)";
    // 52 bytes is the size of a 32-bit ELF header, which covers every offset read below.
    if (content.size() < 52) {
        findings.error(name, 0, "an ELF file too short to be a program", fix);
        return;
    }
    // Byte 4 is the ELF class (1 for 32-bit), byte 5 the data encoding (1 for little-endian), and
    // bytes 18 and 19 the machine field.
    const bool is32 = content[4] == 1;
    const bool little = content[5] == 1;
    const unsigned machine = readLe16(content, 18);
    // The machine is named only when little-endian, because readLe16 would misread a big-endian
    // field.
    if (!little || machine != 40 || !is32) {
        findings.error(name, 0, "a program for " + (little ? machineName(machine) : std::string("a big-endian machine")) +
                                    ": the hub is 32-bit ARM (armel) and cannot start it",
                       fix);
        return;
    }
    // Offset 36 holds the flags word of a 32-bit ELF header; per the message below, bit 0x400
    // marks a hard-float program.
    const uint32_t flags = readLe32(content, 36);
    if ((flags & 0x400u) != 0)
        findings.error(name, 0, "a hard-float ARM program: the hub is soft-float (armel) and cannot start it", fix);
}

void checkLineEnds(const std::string& content, const std::string& name, Finding::Severity severity, Findings& findings)
{
    int line = 1, first = 0, count = 0;
    for (size_t i = 0; i < content.size(); ++i) {
        // A CR counts only before an LF or at the very end of the file, so a stray CR inside a
        // line is ignored. For example, "a\r\nb\r\n" gives count 2 and first 1.
        if (content[i] == '\r' && (i + 1 == content.size() || content[i + 1] == '\n')) {
            ++count;
            if (first == 0)
                first = line;
        }
        if (content[i] == '\n')
            ++line;
    }
    if (count == 0)
        return;
    std::string what = std::to_string(count) + (count == 1 ? " line ends" : " lines end") +
                       " in a carriage return (CR LF line ends)";
    what += first == 1 ? ": the first line names the interpreter '" + shown(interpreterOf(firstLine(content))) +
                             "', which does not exist, so the script fails to start on the hub"
                       : ": the hub's shell takes the CR as part of each command";
    // An archive member is named ARCHIVE:MEMBER.
    const auto colon = name.find(':');
    const std::string file = colon == std::string::npos ? name : name.substr(colon + 1);
    std::string fix = "save it with LF line ends: sed -i 's/\\r$//' " + file;
    if (colon != std::string::npos)
        fix += ", and pack it again";
    findings.add({severity, name, first, what, fix});
}

}  // namespace

void checkScript(const std::string& content, const std::string& name, ScriptRole role, Findings& findings)
{
    // A companion only might be started, so its interpreter and line-end faults are warnings.
    const auto severity = role == ScriptRole::Runs ? Finding::Severity::Error : Finding::Severity::Warning;
    if (content.empty()) {
        // An empty companion is not reported at all.
        if (role == ScriptRole::Runs)
            findings.error(name, 0, "empty: the hub cannot start it", "write the script, starting with #!/bin/sh");
        return;
    }
    // An ELF program skips the script checks; checkProgram judges it by its header alone.
    if (content.compare(0, 4, "\x7f" "ELF") == 0) {
        checkProgram(content, name, findings);
        return;
    }
    if (content.compare(0, 3, "\xef\xbb\xbf") == 0) {
        // The hub cannot start it by its #! line; its C library hands it to /bin/sh, which runs it.
        findings.warning(name, 1,
                         "starts with a UTF-8 byte-order mark, so its #! line is not one: the hub runs it with "
                         "/bin/sh (BusyBox ash) whatever that line names, and the shell reports the line as a "
                         "command 'not found'",
                         "save it as UTF-8 without a byte-order mark (plain ASCII is safest)");
    } else if (content.compare(0, 2, "#!") != 0) {
        if (role == ScriptRole::Runs)
            findings.warning(name, 1, "no #! line: it starts only because the hub's C library falls back to /bin/sh",
                             "make the first line #!/bin/sh");
    } else {
        std::string interpreter = interpreterOf(firstLine(content));
        if (!interpreter.empty() && interpreter.back() == '\r')
            interpreter.pop_back();  // the line-end finding tells about the CR
        if (HUB_SHELLS.count(interpreter) == 0)
            findings.add({severity, name, 1,
                          "the first line names " + (interpreter.empty() ? std::string("no interpreter") : "'" + shown(interpreter) + "'") +
                              ", which the hub does not have (its userland is BusyBox: /bin/sh, /bin/ash)",
                          "start it with #!/bin/sh and keep to what BusyBox ash understands"});
    }
    checkLineEnds(content, name, severity, findings);
}
