#pragma once

#include "Minisign.h"

#include <string>
#include <vector>

// Where the hub's owner puts the public keys of those who may sign sticks and
// update packages. Without a file there, nothing is checked.
extern const char* const TRUSTED_KEYS_FOLDER;

// The minisign public keys of the key folder: every file in it whose name
// does not begin with a dot.
class TrustedKeys {
public:
    // Each file that cannot be read or parsed gets one console line and is
    // left out; the others still count.
    void load(const std::string& folder);
    // These files, as if they were the folder's (a host tool's judge).
    void loadFiles(const std::vector<std::string>& paths);

    // Something is in the folder (or it cannot be listed): signatures are required.
    bool enforced() const { return present; }
    bool empty() const { return keys.empty(); }
    const MinisignKey* find(const MinisignKeyId& id) const;

private:
    bool loadFile(const std::string& path);

    bool present = false;
    std::vector<MinisignKey> keys;
};

// A small file read whole, at most `limit` bytes; false when it cannot be read
// or is longer.
bool readSmallFile(const std::string& path, size_t limit, std::string& text);
