// A public key file of the hub's key folder: what parses must be exactly the
// two lines minisign writes, and the key read back must encode to the second.
#include "Fuzz.h"

#include "Minisign.h"

#include <sodium.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    MinisignKey key;
    std::string why;
    const bool parsed = parseMinisignKey(text, key, why);
    FUZZ_CHECK(parsed == why.empty(), "a reason exactly for a refusal: '%s'", why.c_str());
    if (!parsed)
        return 0;
    FUZZ_CHECK(size <= MINISIGN_FILE_MAX, "%zu bytes parsed", size);
    FUZZ_CHECK(text.compare(0, 19, "untrusted comment: ") == 0, "no comment line");

    unsigned char raw[42] = {'E', 'd'};
    std::copy(key.id.begin(), key.id.end(), raw + 2);
    std::copy(key.publicKey.begin(), key.publicKey.end(), raw + 10);
    char encoded[sodium_base64_ENCODED_LEN(42, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(encoded, sizeof encoded, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
    const size_t second = text.find('\n') + 1;
    FUZZ_CHECK(text.compare(second, 56, encoded) == 0, "the key does not encode back to its line");
    const std::string end = text.substr(second + 56);
    FUZZ_CHECK(end.empty() || end == "\n" || end == "\r" || end == "\r\n", "text after the key");
    return 0;
}
