#pragma once

#include <string>
#include <vector>

// One thing wrong with a stick or a package, found before anything runs.
struct Finding {
    enum class Severity { Warning, Error };

    Severity severity = Severity::Error;
    std::string file;  // as the user names it; archive members as ARCHIVE:MEMBER
    int line = 0;      // 0: the file as a whole
    std::string what;
    std::string fix;  // one line
};

class Findings {
public:
    void error(const std::string& file, int line, const std::string& what, const std::string& fix);
    void warning(const std::string& file, int line, const std::string& what, const std::string& fix);
    void add(const Finding& finding) { list.push_back(finding); }

    const std::vector<Finding>& all() const { return list; }
    int errors() const;
    int warnings() const;
    // 0 no findings, 1 warnings only, 2 errors.
    int exitStatus() const;

private:
    std::vector<Finding> list;
};

// "FILE:LINE: error: WHAT" and an indented "fix: ..." line.
std::string formatFinding(const Finding& finding);
