#pragma once

#include "Finding.h"

#include <string>

// Which archive the hub takes: both hold their script as a top-level
// authorizer.sh, unpacked into /mnt/app/tmp with the hub's BusyBox tar.
enum class ArchiveKind {
    StickArchive,    // a stick's authorizer.tar.gz
    UpdatePackage,   // /mnt/app/update.tar.gz
};

// Checks that the file is a gzip-compressed tar archive the hub unpacks where
// its author meant, with an authorizer.sh at its top level that the hub can
// start. `name` is how findings name the archive.
void checkArchive(const std::string& path, const std::string& name, ArchiveKind kind, Findings& findings);
