// qor-hub check against a table of sticks, scripts and packages as their
// authors get them wrong: each with the findings it must give and the exit status.
#include "HubTool.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// A script with a #! line naming /bin/sh and LF line ends only; cases that use it give no finding
// about the script, so their findings come from whatever else they build.
const std::string GOOD_SCRIPT = "#!/bin/sh\necho done\n";

// One row of the table: how to build the fixture and what qor-hub check must print and return for
// it; the name also labels the test through PrintTo and caseName.
struct Case {
    std::string name;
    std::function<std::string(const Folder&)> make;  // builds the fixture, gives the path to check
    // 0 for no findings, 1 for warnings only, 2 for any error, as the help text checked in
    // UsageErrors says.
    int status;
    // Matched as substrings anywhere in the output and in any order, so a short part such as ":/"
    // is enough.
    std::vector<std::string> findings;  // parts of the output, each on one line
};

// Writes the script as stick/authorizer.sh with the given mode and returns the stick folder, the
// path that check is given.
std::string stick(const Folder& f, const std::string& script, unsigned mode = 0755)
{
    f.write("stick/authorizer.sh", script, mode);
    return f.path + "/stick";
}

// A package whose members are packed from f/pkg, as `tar` is given them.
std::string package(const Folder& f, const std::string& installer, const std::string& members = "authorizer.sh",
                    unsigned mode = 0755)
{
    // An empty installer writes none, so a case can leave the package without one or put its own
    // file at pkg/authorizer.sh beforehand.
    if (!installer.empty())
        f.write("pkg/authorizer.sh", installer, mode);
    // Every package folder gets data/client.jar, but it is packed only when members names data or
    // the file.
    f.write("pkg/data/client.jar", "jar");
    // members reaches the shell unquoted, as a space-separated list relative to pkg; -P keeps a
    // leading '/' and '..' steps in member names, so the absolute and '../' cases reach the
    // archive as written.
    f.shell("cd pkg && tar -czPf ../update.tar.gz " + members);
    return f.path + "/update.tar.gz";
}

// Each row runs in its own fresh Folder, so no fixture reaches another case.
const std::vector<Case> CASES = {
    {"good stick", [](const Folder& f) { return stick(f, GOOD_SCRIPT); }, 0, {"stick: stick folder: no findings"}},
    {"CR LF script", [](const Folder& f) { return stick(f, "#!/bin/sh\r\necho done\r\n"); }, 2,
     {"stick/authorizer.sh:1: error: 2 lines end in a carriage return", "'/bin/sh\\r', which does not exist",
      "fix: save it with LF line ends"}},
    {"CR LF past the first line", [](const Folder& f) { return stick(f, "#!/bin/sh\necho a\r\necho b\n"); }, 2,
     {"stick/authorizer.sh:2: error: 1 line ends in a carriage return"}},
    {"bash script", [](const Folder& f) { return stick(f, "#!/bin/bash\necho done\n"); }, 2,
     {"stick/authorizer.sh:1: error: the first line names '/bin/bash', which the hub does not have"}},
    {"env interpreter", [](const Folder& f) { return stick(f, "#!/usr/bin/env python3\nprint(1)\n"); }, 2,
     {"error: the first line names '/usr/bin/env'"}},
    {"ash with an option", [](const Folder& f) { return stick(f, "#!/bin/ash -e\necho done\n"); }, 0, {"no findings"}},
    {"no #! line", [](const Folder& f) { return stick(f, "echo done\n"); }, 1, {"authorizer.sh:1: warning: no #! line"}},
    {"script without its run bit", [](const Folder& f) { return stick(f, GOOD_SCRIPT, 0644); }, 0,
     {"stick: stick folder: no findings"}},
    {"both script forms",
     [](const Folder& f) {
         stick(f, GOOD_SCRIPT);
         // -C stick puts authorizer.sh at the archive's top level, so the only finding is the pair
         // of forms, a warning.
         f.shell("tar -czf stick/authorizer.tar.gz -C stick authorizer.sh");
         return f.path + "/stick";
     },
     1, {"stick/authorizer.tar.gz: warning: the stick carries authorizer.sh as well: only the plain script runs"}},
    {"stick archive without a top-level script",
     [](const Folder& f) {
         f.write("stick/x/authorizer.sh", GOOD_SCRIPT, 0755);
         // The script lies one folder down as x/authorizer.sh, and x is removed after packing, so
         // the stick holds only the archive.
         f.shell("tar -czf stick/authorizer.tar.gz -C stick x && rm -r stick/x");
         return f.path + "/stick";
     },
     2, {"stick/authorizer.tar.gz: error: no authorizer.sh at the top level (there is x/authorizer.sh): the hub finds no script"}},
    {"vfat names",
     [](const Folder& f) {
         stick(f, GOOD_SCRIPT);
         // ':' is one name the vfat check rejects; README and readme below differ in case only;
         // the trailing dot is the one warning.
         f.write("stick/notes:v2.txt", "");
         f.write("stick/docs/README", "");
         f.write("stick/docs/readme", "");
         f.write("stick/trailing.", "");
         return f.path + "/stick";
     },
     2,
     {"stick/notes:v2.txt: error: a vfat stick cannot hold a name with ':'",
      "stick/docs/readme: error: differs from README in case only", "stick/trailing.: warning: a vfat stick drops trailing dots"}},
    {"script named in another case", [](const Folder& f) {
         // Only the case of the name differs, and that is a warning, status 1.
         f.write("stick/Authorizer.sh", GOOD_SCRIPT, 0755);
         return f.path + "/stick";
     },
     1, {"stick/Authorizer.sh: warning: named Authorizer.sh, not authorizer.sh"}},
    {"good package", [](const Folder& f) { return package(f, GOOD_SCRIPT, "authorizer.sh data"); }, 0,
     {"update.tar.gz: update package: no findings"}},
    {"installer not executable in the package", [](const Folder& f) { return package(f, GOOD_SCRIPT, "authorizer.sh", 0644); },
     0, {"update.tar.gz: update package: no findings"}},
    {"package packed from its parent folder",
     [](const Folder& f) {
         package(f, GOOD_SCRIPT);
         // Packs pkg itself, so every member sits under pkg/ and none at the top level; this
         // replaces the archive package() made.
         f.shell("tar -czf update.tar.gz pkg");
         return f.path + "/update.tar.gz";
     },
     2, {"update.tar.gz: error: no authorizer.sh at the top level (there is pkg/authorizer.sh): the hub removes the package"}},
    {"package without an installer", [](const Folder& f) { return package(f, "", "data"); }, 2,
     {"update.tar.gz: error: no authorizer.sh at the top level: the hub removes the package"}},
    {"../ member", [](const Folder& f) { return package(f, GOOD_SCRIPT, "authorizer.sh ../pkg/data/client.jar"); }, 2,
     {"update.tar.gz:../pkg/data/client.jar: error: a '..' step in the path"}},
    {"absolute member",
     [](const Folder& f) { return package(f, GOOD_SCRIPT, "authorizer.sh " + f.path + "/pkg/data/client.jar"); }, 2,
     {":/", "/pkg/data/client.jar: error: an absolute path: the hub's tar strips the leading '/'"}},
    {"CR LF installer in a package", [](const Folder& f) { return package(f, "#!/bin/sh\r\nexit 0\r\n"); }, 2,
     {"update.tar.gz:authorizer.sh:1: error: 2 lines end in a carriage return", "and pack it again"}},
    {"bash helper beside the installer",
     [](const Folder& f) {
         // A bash #! line in a helper is only a warning, whereas for the stick's own script it is
         // an error.
         f.write("pkg/helper.sh", "#!/bin/bash\necho\n");
         return package(f, GOOD_SCRIPT, "authorizer.sh helper.sh");
     },
     1, {"update.tar.gz:helper.sh:1: warning: the first line names '/bin/bash'"}},
    {"installer built for the PC",
     [](const Folder& f) {
         // The host's /bin/true becomes the installer; package() gets an empty installer so that
         // this file is not overwritten.
         f.shell("mkdir -p pkg && cp /bin/true pkg/authorizer.sh");
         return package(f, "", "authorizer.sh");
     },
     2, {"update.tar.gz:authorizer.sh: error: a program for x86-64: the hub is 32-bit ARM"}},
    {"not gzip: a plain tar",
     [](const Folder& f) {
         package(f, GOOD_SCRIPT);
         // An uncompressed tar of the same folder, checked under its .tar name.
         f.shell("tar -cf update.tar -C pkg authorizer.sh");
         return f.path + "/update.tar";
     },
     2, {"update.tar: error: a tar archive that is not compressed"}},
    {"not gzip: a zip", [](const Folder& f) { f.write("update.tar.gz", std::string("PK\x03\x04", 4) + "rest"); return f.path + "/update.tar.gz"; },
     2, {"update.tar.gz: error: a zip archive"}},
    {"gzip, but not tar", [](const Folder& f) { f.shell("echo hello | gzip >update.tar.gz"); return f.path + "/update.tar.gz"; },
     2, {"update.tar.gz: error: gzip-compressed, but not a tar archive"}},
    {"cut short",
     [](const Folder& f) {
         f.write("pkg/big", std::string(200000, 'x'));
         package(f, GOOD_SCRIPT, "authorizer.sh big");
         // Only the first 300 bytes of the archive are kept as cut.tar.gz, the path checked.
         f.shell("head -c 300 update.tar.gz >cut.tar.gz");
         return f.path + "/cut.tar.gz";
     },
     2, {"cut.tar.gz: error: damaged or cut short"}},
    {"byte-order mark before #!", [](const Folder& f) { return stick(f, "\xef\xbb\xbf" + GOOD_SCRIPT); }, 1,
     {"stick/authorizer.sh:1: warning: starts with a UTF-8 byte-order mark", "runs it with /bin/sh"}},
    {"link inside the package",
     [](const Folder& f) {
         // A relative link that stays inside the package is a warning, not an error.
         f.shell("mkdir -p pkg/data && ln -s data/client.jar pkg/client.jar");
         return package(f, GOOD_SCRIPT, "authorizer.sh data client.jar");
     },
     1, {"update.tar.gz:client.jar: warning: a symbolic link (to data/client.jar)"}},
    {"link out of the package",
     [](const Folder& f) {
         // One link to an absolute path and one whose ../../ climbs above the package; each is an
         // error.
         f.shell("mkdir -p pkg && ln -s /etc/shadow pkg/shadow && ln -s ../../x pkg/up");
         return package(f, GOOD_SCRIPT, "authorizer.sh shadow up");
     },
     2, {"update.tar.gz:shadow: error: a symbolic link to /etc/shadow, outside the package",
         "update.tar.gz:up: error: a symbolic link to ../../x, outside the package"}},
    {"member written through a link",
     [](const Folder& f) {
         // What a build script that appends to a package makes.
         f.write("pkg/authorizer.sh", GOOD_SCRIPT, 0755);
         f.write("other/conf/app.conf", "x=1\n");
         // The first tar stores conf as a link to /etc; the second appends conf/app.conf from
         // another folder, so that member's path runs through the link; gzip comes last, as tar -r
         // appends only to an uncompressed archive.
         f.shell("ln -s /etc pkg/conf && tar -cf update.tar -C pkg authorizer.sh conf && "
                 "tar -rf update.tar -C other conf/app.conf && gzip -c update.tar >update.tar.gz");
         return f.path + "/update.tar.gz";
     },
     2, {"update.tar.gz:conf: error: a symbolic link to /etc, outside the package",
         "update.tar.gz:conf/app.conf: error: written through the symbolic link conf (to /etc)"}},
    {"missing path", [](const Folder& f) { return f.path + "/nothing"; }, 2, {"nothing: error: no such file or folder"}},
};

// gtest prints a parameter through a PrintTo found for its type; without it a Case would be shown
// as raw bytes, and with it a failure names its row.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class CheckTable : public ::testing::TestWithParam<Case> {};

TEST_P(CheckTable, FindingsAndExitStatus)
{
    const Case& c = GetParam();
    Folder folder;
    const std::string path = c.make(folder);
    // The run yields the exit status and the output that the checks below read.
    const ToolRun run = runQorHub({"check", path});
    // On failure the whole output is printed, so the findings can be read.
    EXPECT_EQ(run.status, c.status) << run.out;
    for (const auto& finding : c.findings)
        EXPECT_TRUE(contains(run.out, finding)) << "missing: " << finding << "\n" << run.out;
    // Every finding has its one-line fix.
    int findings = 0, fixes = 0;
    for (const auto& line : linesOf(run.out)) {
        findings += contains(line, ": error: ") || contains(line, ": warning: ");
        // A finding line holds ": error: " or ": warning: "; a fix line starts with four spaces
        // and "fix: ", the 9 characters compared. Only the totals must match, not where each fix
        // stands.
        fixes += line.compare(0, 9, "    fix: ") == 0;
    }
    EXPECT_EQ(findings, fixes) << run.out;
    // The status is 0 exactly when the output holds no finding line.
    EXPECT_EQ(findings == 0, c.status == 0) << run.out;
}

// gtest test names may hold only letters, digits and underscores, so every other character becomes
// '_': "CR LF script" gives "CR_LF_script", "../ member" gives "____member".
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name;
    for (char c : info.param.name)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// One test per row of CASES, named by caseName.
INSTANTIATE_TEST_SUITE_P(Hub, CheckTable, ::testing::ValuesIn(CASES), caseName);

TEST(HubCheck, SeveralPathsGiveTheWorstStatusAndASummaryEach)
{
    Folder folder;
    const std::string good = stick(folder, GOOD_SCRIPT);
    // No #! line: this folder gives one warning and no error.
    folder.write("other/authorizer.sh", "echo done\n", 0755);
    const ToolRun run = runQorHub({"check", good, folder.path + "/other"});
    // One run over both paths ends with the worse status, 1 from the warning, and prints a summary
    // line for each path.
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(contains(run.out, "stick: stick folder: no findings")) << run.out;
    EXPECT_TRUE(contains(run.out, "other: stick folder: 0 errors, 1 warning")) << run.out;
}

TEST(HubCheck, UsageErrors)
{
    // A check with no path is a usage error, status 2, as is an unknown option.
    EXPECT_EQ(runQorHub({"check"}).status, 2);
    EXPECT_EQ(runQorHub({"check", "--bogus", "x"}).status, 2);
    const ToolRun help = runQorHub({"check", "--help"});
    EXPECT_EQ(help.status, 0);
    // --help exits with 0 and its text names the three exit statuses.
    EXPECT_TRUE(contains(help.out, "Exit status: 0 no findings, 1 warnings only, 2 errors")) << help.out;
}

}  // namespace
