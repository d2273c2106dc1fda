/*
 * Collects findings in the order they are added and derives counts, a process exit status and
 * printable text from them; formatFinding renders a single finding and does not depend on the
 * collection.
 */
#include "Finding.h"

#include <algorithm>

void Findings::error(const std::string& file, int line, const std::string& what, const std::string& fix)
{
    list.push_back({Finding::Severity::Error, file, line, what, fix});
}

void Findings::warning(const std::string& file, int line, const std::string& what, const std::string& fix)
{
    list.push_back({Finding::Severity::Warning, file, line, what, fix});
}

int Findings::errors() const
{
    return static_cast<int>(std::count_if(list.begin(), list.end(),
                                           [](const Finding& f) { return f.severity == Finding::Severity::Error; }));
}

int Findings::warnings() const
{
    // Every finding is either an error or a warning, so the warnings are whatever is not an error.
    return static_cast<int>(list.size()) - errors();
}

int Findings::exitStatus() const
{
    // Errors outrank warnings: one error among five warnings still gives 2.
    if (errors() > 0)
        return 2;
    return list.empty() ? 0 : 1;
}

std::string formatFinding(const Finding& finding)
{
    std::string text = finding.file;
    if (finding.line > 0)
        text += ":" + std::to_string(finding.line);
    text += finding.severity == Finding::Severity::Error ? ": error: " : ": warning: ";
    text += finding.what + "\n";
    if (!finding.fix.empty())
        text += "    fix: " + finding.fix + "\n";
    return text;
}
