// Parsing minisign's public key and signature files.
#include "Minisign.h"

#include <sodium.h>

#include <cctype>

#include <vector>

namespace {

// Compared at the start of the first and third lines; the trusted prefix is stripped off when the
// comment is stored.
const std::string UNTRUSTED_PREFIX = "untrusted comment: ";
const std::string TRUSTED_PREFIX = "trusted comment: ";
// minisign's own limit for a comment line.
const size_t COMMENT_MAX = 1024;

// The file's lines, each without its end (LF or CR LF). False for a file too
// long, with a NUL byte, or with text after the last line end.
bool splitLines(const std::string& text, std::vector<std::string>& lines, std::string& why)
{
    // Size and NUL checks come before any splitting. A CR is removed only directly before a line
    // end, and a final newline adds no empty line: "a\r\nb\n" gives "a" and "b".
    if (text.size() > MINISIGN_FILE_MAX) {
        why = "too long";
        return false;
    }
    if (text.find('\0') != std::string::npos) {
        why = "not a text file";
        return false;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return true;
}

// Exactly `size` bytes in standard base64 with padding, nothing around them.
template <size_t N>
bool decodeExactly(const std::string& line, std::array<uint8_t, N>& bytes)
{
    // Padded base64 length is ceil(N/3)*4, so a 42-byte key takes 56 characters, a 74-byte
    // signature block 100, and a 64-byte global signature 88.
    if (line.size() != (N + 2) / 3 * 4)
        return false;
    // libsodium's decoder takes some bytes above 127 for digits.
    for (const char c : line)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
            return false;
    size_t decoded = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &decoded, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // The decoder must consume the whole line and yield exactly N bytes, so stray characters or a
    // shorter result fail.
    return decoded == N && end == line.data() + line.size();
}

bool isComment(const std::string& line, const std::string& prefix)
{
    // The comment may be empty, but it holds at most 1024 bytes after its prefix.
    return line.compare(0, prefix.size(), prefix) == 0 && line.size() <= prefix.size() + COMMENT_MAX;
}

}  // namespace

bool parseMinisignKey(const std::string& text, MinisignKey& key, std::string& why)
{
    std::vector<std::string> lines;
    if (!splitLines(text, lines, why))
        return false;
    if (lines.size() != 2 || !isComment(lines[0], UNTRUSTED_PREFIX)) {
        why = "not a minisign public key";
        return false;
    }
    // Decoded key layout: 2 algorithm bytes "Ed", then 8 key id bytes, then 32 public key bytes.
    std::array<uint8_t, 42> raw{};
    if (!decodeExactly(lines[1], raw)) {
        why = "not a minisign public key";
        return false;
    }
    if (raw[0] != 'E' || raw[1] != 'd') {
        why = "not an Ed25519 key";
        return false;
    }
    std::copy(raw.begin() + 2, raw.begin() + 10, key.id.begin());
    std::copy(raw.begin() + 10, raw.end(), key.publicKey.begin());
    return true;
}

bool parseMinisignSignature(const std::string& text, MinisignSignature& signature, std::string& why)
{
    std::vector<std::string> lines;
    if (!splitLines(text, lines, why))
        return false;
    // Set up front as the reason for every structural failure below; it is cleared only on
    // success.
    why = "not a minisign signature";
    if (lines.size() != 4 || !isComment(lines[0], UNTRUSTED_PREFIX) || !isComment(lines[2], TRUSTED_PREFIX))
        return false;
    // Decoded signature layout: 2 algorithm bytes, 8 key id bytes and 64 signature bytes. The
    // global signature line is decoded straight into its field.
    std::array<uint8_t, 74> raw{};
    if (!decodeExactly(lines[1], raw) || !decodeExactly(lines[3], signature.globalSignature))
        return false;
    // A second byte of 'd' means the file itself was signed, and 'D' means its hash was; anything
    // else is refused.
    if (raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D')) {
        why = "unknown signature algorithm";
        return false;
    }
    signature.prehashed = raw[1] == 'D';
    std::copy(raw.begin() + 2, raw.begin() + 10, signature.keyId.begin());
    std::copy(raw.begin() + 10, raw.end(), signature.signature.begin());
    signature.trustedComment = lines[2].substr(TRUSTED_PREFIX.size());
    why.clear();
    return true;
}

std::string keyIdText(const MinisignKeyId& id)
{
    // Stored little-endian; minisign prints it as one number.
    static const char* const DIGITS = "0123456789ABCDEF";
    std::string text;
    // Bytes are printed from last to first, each as two digits, so id bytes 01 00 00 00 00 00 00
    // 0A print as "0A00000000000001".
    for (size_t i = id.size(); i-- > 0;) {
        text += DIGITS[id[i] >> 4];
        text += DIGITS[id[i] & 0xF];
    }
    return text;
}
