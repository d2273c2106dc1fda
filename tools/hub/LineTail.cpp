/*
 * Hands out the lines appended to the file since the previous call, resuming at a remembered byte
 * offset; a file that cannot be opened yields no lines.
 */
#include "LineTail.h"

#include <fstream>

std::vector<std::string> LineTail::newLines()
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return lines;
    in.seekg(offset);
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset += static_cast<long long>(chunk.size());
    // A line split across two reads is joined here: "ab" and then "c\n" give "abc".
    partial += chunk;
    size_t start = 0, end;
    while ((end = partial.find('\n', start)) != std::string::npos) {
        lines.push_back(partial.substr(start, end - start));
        start = end + 1;
    }
    partial.erase(0, start);
    return lines;
}
