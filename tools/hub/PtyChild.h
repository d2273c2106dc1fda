#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A command on a pseudo-terminal of its own, as on the hub's console: its
// standard output is line-buffered and the lines come out as it writes them.
class PtyChild {
public:
    explicit PtyChild(const std::vector<std::string>& command);
    ~PtyChild();
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    // Lines completed within `waitMs` (carriage returns dropped).
    std::vector<std::string> readLines(int waitMs);
    // Whatever is left unterminated once the command has ended.
    std::string rest();
    // True once the command has ended; its exit status then in `status`.
    bool ended(int& status);
    void kill();

private:
    pid_t pid = -1;
    int master = -1;
    std::string partial;
    bool done = false;
    int exitStatus = -1;
};
