#pragma once

#include <array>
#include <cstdint>
#include <string>

// The two text files of Ed25519 signatures as people make them with minisign:
// a public key and a detached signature (.minisig). Both arrive from outside
// (a stick, an update): they are parsed strictly and never trusted beyond it.

using MinisignKeyId = std::array<uint8_t, 8>;

struct MinisignKey {
    MinisignKeyId id{};
    std::array<uint8_t, 32> publicKey{};
};

struct MinisignSignature {
    // "ED": the signature covers the BLAKE2b-512 hash of the file; "Ed": the file itself.
    bool prehashed = false;
    MinisignKeyId keyId{};
    std::array<uint8_t, 64> signature{};
    // The text after "trusted comment: ", which the global signature covers.
    std::string trustedComment;
    std::array<uint8_t, 64> globalSignature{};
};

// Longest file of either kind that is read at all.
const size_t MINISIGN_FILE_MAX = 4096;

// False with the reason in `why` for anything that is not exactly such a file.
bool parseMinisignKey(const std::string& text, MinisignKey& key, std::string& why);
bool parseMinisignSignature(const std::string& text, MinisignSignature& signature, std::string& why);

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string keyIdText(const MinisignKeyId& id);
