#pragma once

#include <string>
#include <utility>
#include <vector>

// Follows a file that another process appends lines to: each call hands out
// the lines completed since the last one. The file may not exist yet.
class LineTail {
public:
    explicit LineTail(std::string file) : path(std::move(file)) {}
    std::vector<std::string> newLines();

private:
    std::string path;
    long long offset = 0;
    std::string partial;
};
