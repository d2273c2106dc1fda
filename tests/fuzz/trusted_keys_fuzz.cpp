// The hub's key folder as TrustedKeys loads it, against a model of its rules
// written here on its own: which names count, which files are keys (the two
// lines minisign -G writes, decoded by a base64 reader of the model's own),
// which key a signature's id finds, and one warning per file that is not one.
// The input builds a folder of up to six entries: raw files, keys made well
// and then perhaps damaged in one byte, keys of another algorithm, folders.
#include "Fuzz.h"

#include "TrustedKeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const char* const NAMES[] = {"owner.pub", "a", "b.pub", ".hidden.pub", ".x", "zz", "sub"};
const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string COMMENT = "untrusted comment: ";

using Bytes = std::vector<uint8_t>;

std::string encode(const Bytes& bytes)
{
    std::string text;
    for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
        const uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            text += ALPHABET[(group >> shift) & 63];
    }
    return text;
}

// 56 characters of the alphabet, no padding: exactly 42 bytes.
bool decode42(const std::string& text, Bytes& bytes)
{
    if (text.size() != 56)
        return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t group = 0;
        for (size_t j = i; j < i + 4; ++j) {
            const size_t digit = ALPHABET.find(text[j]);
            if (digit == std::string::npos)
                return false;
            group = (group << 6) | static_cast<uint32_t>(digit);
        }
        bytes.insert(bytes.end(), {uint8_t(group >> 16), uint8_t(group >> 8), uint8_t(group)});
    }
    return true;
}

std::string withoutOneCr(std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The key a file holds when it is one: a comment line, a key line, one line
// end between and at most one after, 4096 bytes at most, no NUL.
bool modelKey(const std::string& text, Bytes& raw)
{
    if (text.size() > 4096 || text.find('\0') != std::string::npos)
        return false;
    const size_t firstEnd = text.find('\n');
    if (firstEnd == std::string::npos)
        return false;
    const std::string comment = withoutOneCr(text.substr(0, firstEnd));
    std::string rest = text.substr(firstEnd + 1);
    if (!rest.empty() && rest.back() == '\n')
        rest.pop_back();
    if (rest.find('\n') != std::string::npos)
        return false;
    if (comment.compare(0, COMMENT.size(), COMMENT) != 0 || comment.size() > COMMENT.size() + 1024)
        return false;
    return decode42(withoutOneCr(rest), raw) && raw[0] == 'E' && raw[1] == 'd';
}

struct Entry {
    bool folder = false;
    std::string text;
};

std::string keyFile(FuzzInput& in, const uint8_t algorithm[2])
{
    Bytes raw = {algorithm[0], algorithm[1]};
    const uint8_t idByte = in.byte() % 3;  // few ids, so that two files share one
    raw.insert(raw.end(), 8, idByte);
    for (int i = 0; i < 32; ++i)
        raw.push_back(in.byte());
    const uint8_t form = in.byte();
    const char* const ends[] = {"", "\n", "\r\n", "\r", "\n\n"};
    std::string text = COMMENT + std::string(form % 7 * 300, 'c') + ((form & 8) ? "\r\n" : "\n") + encode(raw) +
                       ends[(form >> 4) % 5];
    if (form & 128) {  // one byte damaged
        const size_t at = in.bits(2) % text.size();
        text[at] = static_cast<char>(in.byte());
    }
    return text;
}

Entry entryFrom(FuzzInput& in)
{
    Entry entry;
    const uint8_t kind = in.byte() % 4;
    if (kind == 0) {
        size_t got = 0;
        const uint8_t* bytes = in.take(in.bits(2) % 600, got);
        entry.text.assign(reinterpret_cast<const char*>(bytes), got);
    } else if (kind == 1) {
        const uint8_t ed[2] = {'E', 'd'};
        entry.text = keyFile(in, ed);
    } else if (kind == 2) {
        const uint8_t other[2] = {in.byte(), in.byte()};
        entry.text = keyFile(in, other);
    } else {
        entry.folder = true;
    }
    return entry;
}

void writeFolder(const std::string& folder, const std::map<std::string, Entry>& entries)
{
    for (const auto& [name, entry] : entries) {
        const std::string path = folder + "/" + name;
        if (entry.folder) {
            FUZZ_CHECK(mkdir(path.c_str(), 0700) == 0, "cannot make %s", path.c_str());
            continue;
        }
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        FUZZ_CHECK(fd >= 0 && write(fd, entry.text.data(), entry.text.size()) == ssize_t(entry.text.size()),
                   "cannot write %s", path.c_str());
        close(fd);
    }
}

void emptyFolder(const std::string& folder, const std::map<std::string, Entry>& entries)
{
    for (const auto& [name, entry] : entries)
        (entry.folder ? rmdir : unlink)((folder + "/" + name).c_str());
}

// The key folder of every input, and beside it the file that catches the
// loader's warnings: made once, and removed when the run ends.
struct ScratchFolder {
    std::string path;

    ScratchFolder()
    {
        std::string pattern = "/tmp/qor-fuzz-keys.XXXXXX";
        FUZZ_CHECK(mkdtemp(&pattern[0]) != nullptr, "cannot make a scratch folder in /tmp");
        path = pattern;
    }
    ~ScratchFolder()
    {
        unlink((path + ".err").c_str());
        rmdir(path.c_str());
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// The key folder loaded with the standard error stream caught: its warnings.
size_t loadCountingWarnings(TrustedKeys& keys, const std::string& folder)
{
    static const std::string caught = folder + ".err";
    fflush(stderr);
    const int saved = dup(2);
    const int fd = open(caught.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    FUZZ_CHECK(saved >= 0 && fd >= 0 && dup2(fd, 2) == 2, "cannot catch the warnings in %s", caught.c_str());
    keys.load(folder);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text(8192, '\0');
    const ssize_t n = pread(fd, &text[0], text.size(), 0);
    close(fd);
    text.resize(n > 0 ? size_t(n) : 0);
    size_t warnings = 0;
    for (size_t at = text.find("WARNING: key file "); at != std::string::npos;
         at = text.find("WARNING: key file ", at + 1))
        ++warnings;
    return warnings;
}

MinisignKeyId idOf(uint8_t byte)
{
    MinisignKeyId id{};
    id.fill(byte);
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const ScratchFolder scratch;
    const std::string& folder = scratch.path;
    FuzzInput in(data, size);
    std::map<std::string, Entry> entries;  // sorted, as the hub reads them
    for (int count = in.byte() % 7; count > 0; --count) {
        const std::string name = NAMES[in.byte() % (sizeof NAMES / sizeof NAMES[0])];
        entries[name] = entryFrom(in);
    }
    writeFolder(folder, entries);
    TrustedKeys keys;
    const size_t warnings = loadCountingWarnings(keys, folder);
    emptyFolder(folder, entries);

    bool present = false;
    size_t unusable = 0;
    std::map<MinisignKeyId, Bytes> first;  // each id's key, from the first file in name order
    for (const auto& [name, entry] : entries) {
        if (name[0] == '.')
            continue;
        present = true;
        Bytes raw;
        if (entry.folder || !modelKey(entry.text, raw)) {
            ++unusable;
            continue;
        }
        MinisignKeyId id{};
        std::copy(raw.begin() + 2, raw.begin() + 10, id.begin());
        first.emplace(id, Bytes(raw.begin() + 10, raw.end()));
    }
    FUZZ_CHECK(keys.enforced() == present, "enforced %d, the model says %d", keys.enforced(), present);
    FUZZ_CHECK(keys.empty() == first.empty(), "empty %d, the model holds %zu ids", keys.empty(), first.size());
    FUZZ_CHECK(warnings == unusable, "%zu warnings for %zu unusable files", warnings, unusable);
    for (const auto& [id, publicKey] : first) {
        const MinisignKey* found = keys.find(id);
        FUZZ_CHECK(found != nullptr, "a key of the model not found");
        FUZZ_CHECK(std::equal(publicKey.begin(), publicKey.end(), found->publicKey.begin()),
                   "another file's key found for an id");
    }
    for (uint8_t byte = 0; byte < 3; ++byte)
        FUZZ_CHECK(first.count(idOf(byte)) == 1 || keys.find(idOf(byte)) == nullptr, "a key the model refused");
    return 0;
}
