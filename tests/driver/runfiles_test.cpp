#include "driver/runfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tempdir.h"

namespace {
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The clash message, or "" when the files pass.
std::string clashOf(const std::vector<RunFileUse>& in, const std::vector<RunFileUse>& out,
                    const std::vector<RunFileUse>& partBases = {}) {
    try {
        checkFileClashes(in, out, partBases);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}
}  // namespace

TEST(RunFiles, OutputsClashWithInputsAndEachOtherUnderAnyName) {
    TempDir dir;
    const std::string d = dir.path();
    const std::string in = dir.file("in.bam", "x");
    symlink("in.bam", (d + "/link.bam").c_str());
    link(in.c_str(), (d + "/hard.bam").c_str());
    mkdir((d + "/sub").c_str(), 0755);
    const std::vector<RunFileUse> inputs = {{in, "input file (-i)"}};
    struct Case {
        std::vector<RunFileUse> outputs;
        std::string message;
    } cases[] = {
        {{{d + "/out.txt", "A output"}}, ""},
        {{{in, "A output"}}, "cannot open file " + in + ", it is both the A output and the input file (-i) " + in},
        {{{d + "/link.bam", "A output"}}, "cannot open file " + d + "/link.bam, it is both the A output and the input file (-i) " + in},
        {{{d + "/hard.bam", "A output"}}, "cannot open file " + d + "/hard.bam, it is both the A output and the input file (-i) " + in},
        {{{d + "/sub/../in.bam", "A output"}}, "cannot open file " + d + "/sub/../in.bam, it is both the A output and the input file (-i) " + in},
        // Files that do not exist yet: by their resolved paths.
        {{{d + "/o.txt", "A output"}, {d + "/sub/../o.txt", "B output"}},
         "cannot open file " + d + "/sub/../o.txt, it is both the B output and the A output " + d + "/o.txt"},
        {{{d + "/o.txt", "A output"}, {d + "/./o.txt", "A --summary output"}},
         "cannot open file " + d + "/./o.txt, it is both the A --summary output and the A output " + d + "/o.txt"},
        {{{d + "/o.txt", "A output"}, {d + "/o.txt.bai", "A output index"}}, ""},
        // Devices never clash: two outputs may both be thrown away.
        {{{"/dev/null", "A output"}, {"/dev/null", "B output"}}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(clashOf(inputs, c.outputs), c.message) << c.outputs.back().path;

    // A relative name against an absolute one.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(d.c_str()), 0);
    EXPECT_NE(clashOf({}, {{"new.txt", "A output"}, {d + "/new.txt", "B output"}}), "");
    EXPECT_NE(clashOf(inputs, {{"in.bam", "A output"}}), "");
    ASSERT_EQ(chdir(cwd), 0);
}

// The parts an output gets while the run goes (base_<shard>, and names made
// from them) would overwrite a file of that name and the run then remove it:
// every input and output is compared with the part names of each base.
TEST(RunFiles, FilesNamedLikeAnOutputsPartsClash) {
    TempDir dir;
    const std::string d = dir.path();
    mkdir((d + "/sub").c_str(), 0755);
    symlink("sub", (d + "/alias").c_str());
    const std::string in = dir.file("o.vcf_0", "x");
    symlink("o.vcf_0", (d + "/link.vcf").c_str());
    const std::vector<RunFileUse> bases = {{d + "/o.vcf", "A output"}};
    const std::string part = ", it is both the ";
    struct Case {
        std::vector<RunFileUse> inputs, outputs;
        std::string message;
    } cases[] = {
        {{{in, "input file (-i)"}}, {}, "cannot open file " + in + part + "input file (-i) and a temporary part of the A output " + d + "/o.vcf"},
        {{{d + "/link.vcf", "B --dbsnp input"}}, {}, "cannot open file " + d + "/link.vcf" + part + "B --dbsnp input and a temporary part of the A output " + d + "/o.vcf"},
        {{}, {{d + "/o.vcf_12", "B output"}}, "cannot open file " + d + "/o.vcf_12" + part + "B output and a temporary part of the A output " + d + "/o.vcf"},
        {{}, {{d + "/o.vcf_3.bai", "B output"}}, "cannot open file " + d + "/o.vcf_3.bai" + part + "B output and a temporary part of the A output " + d + "/o.vcf"},
        {{}, {{d + "/o.vcf_tmp_0", "B output"}}, "cannot open file " + d + "/o.vcf_tmp_0" + part + "B output and a temporary part of the A output " + d + "/o.vcf"},
        {{}, {{d + "/./sub/../o.vcf_1", "B output"}}, "cannot open file " + d + "/./sub/../o.vcf_1" + part + "B output and a temporary part of the A output " + d + "/o.vcf"},
        // Names no part takes, and the base's own files.
        {{}, {{d + "/o.vcf_stats.txt", "B output"}}, ""},
        {{}, {{d + "/o.vcf_", "B output"}}, ""},
        {{}, {{d + "/o.vcf.idx", "A output index"}, {d + "/o.vcf", "A output"}}, ""},
        {{}, {{d + "/p.vcf_0", "B output"}}, ""},
        {{}, {{d + "/sub/o.vcf_0", "B output"}}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clashOf(c.inputs, c.outputs, bases), c.message)
            << (c.inputs.empty() ? c.outputs.front().path : c.inputs.front().path);
    // A folder reached through a link is the same folder.
    EXPECT_NE(clashOf({}, {{d + "/alias/o.vcf_0", "B output"}}, {{d + "/sub/o.vcf", "A output"}}), "");
}

TEST(RunFiles, RepeatedFilesAreFoundUnderAnyName) {
    TempDir dir;
    const std::string a = dir.file("a.bam", "a"), b = dir.file("b.bam", "b");
    symlink("a.bam", (dir.path() + "/l.bam").c_str());
    const RunFileUse* first = nullptr;
    EXPECT_EQ(findRepeatedFile({{a, "x"}, {b, "x"}}, &first), nullptr);
    std::vector<RunFileUse> files = {{a, "x"}, {b, "x"}, {dir.path() + "/l.bam", "x"}};
    const RunFileUse* again = findRepeatedFile(files, &first);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->path, dir.path() + "/l.bam");
    EXPECT_EQ(first->path, a);
}

// A run's private folder goes with everything in it when the run fails,
// or when the run itself removes it; what a link in it leads to stays.
TEST(RunFiles, TempFoldersAreMadeBesideTheOutputAndRemovedWhole) {
    TempDir dir;
    clearRunFiles();
    const std::string outside = dir.file("outside.txt", "keep");
    const std::string out = dir.path() + "/out.vcf.gz";
    std::vector<std::string> folders;
    for (int i = 0; i < 3; i++) {
        const std::string folder = makeTempFolder(out, ".tmp_", "A");
        ASSERT_EQ(folder.rfind(out + ".tmp_", 0), 0u) << folder;
        ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0700), 0);
        std::ofstream(folder + "/sub/part") << "x";
        std::ofstream(folder + "/novo_hap.vcf") << "x";
        ASSERT_EQ(symlink(outside.c_str(), (folder + "/link").c_str()), 0);
        ASSERT_EQ(symlink(dir.path().c_str(), (folder + "/dirlink").c_str()), 0);
        folders.push_back(folder);
    }
    EXPECT_NE(folders[0], folders[1]);
    EXPECT_TRUE(removeTempFolder(folders[2]));
    EXPECT_FALSE(exists(folders[2]));
    removeRunFiles();
    for (const std::string& f : folders) EXPECT_FALSE(exists(f)) << f;
    EXPECT_TRUE(exists(outside));
    EXPECT_TRUE(exists(dir.path()));

    // Beside a device: in TMPDIR. In a missing folder: the cause.
    const char* was = getenv("TMPDIR");
    const std::string saved = was ? was : "";
    setenv("TMPDIR", dir.path().c_str(), 1);
    const std::string folder = makeTempFolder("/dev/null", ".tmp_", "A");
    if (was) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
    EXPECT_EQ(folder.rfind(dir.path() + "/null.tmp_", 0), 0u) << folder;
    removeRunFiles();
    EXPECT_FALSE(exists(folder));
    try {
        makeTempFolder(dir.path() + "/none/out.vcf", ".tmp_", "A");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "A: failed to make a temporary folder beside " + dir.path() +
                                             "/none/out.vcf, No such file or directory");
    }
}

// A failed run removes its parts and what it wrote, never a file it left
// alone nor anything but regular files.
TEST(RunFiles, FailedRunRemovesPartsAndTheOutputsItWrote) {
    TempDir dir;
    clearRunFiles();
    const std::string created = dir.path() + "/created.txt";
    const std::string rewritten = dir.file("rewritten.txt", "old");
    const std::string untouched = dir.file("untouched.txt", "keep");
    const std::string part = dir.path() + "/out.bam_3";
    const std::string mergedPart = dir.path() + "/out.bam_4";
    for (const std::string& p : {created, rewritten, untouched, std::string("/dev/null")}) registerOutputFile(p);
    registerTempFile(part);
    registerTempFile(mergedPart);
    registerTempFile(part);
    dir.file("created.txt", "new");
    dir.file("out.bam_3", "part");
    truncate(rewritten.c_str(), 0);
    removeRunFiles();
    EXPECT_FALSE(exists(created));
    EXPECT_FALSE(exists(rewritten));
    EXPECT_FALSE(exists(part));
    EXPECT_TRUE(exists(untouched));
    EXPECT_TRUE(exists("/dev/null"));
    // Everything was forgotten: a second call removes nothing new.
    dir.file("created.txt", "again");
    removeRunFiles();
    EXPECT_TRUE(exists(created));
}

// A failed run that removes an output it was replacing removes the indexes
// of the file it replaced too; the indexes of an output it never touched,
// or of one it created, stay.
TEST(RunFiles, FailedRunRemovesTheOldIndexesOfAnOutputItReplaced) {
    TempDir dir;
    clearRunFiles();
    const std::string replaced = dir.file("x.vcf.gz", "old");
    const std::string untouched = dir.file("u.vcf.gz", "keep");
    const std::string created = dir.path() + "/c.bam";
    const char* const suffixes[] = {".tbi", ".idx", ".bai", ".crai"};
    for (const std::string& p : {replaced, untouched, created})
        for (const char* suffix : suffixes) dir.file(p.substr(dir.path().size() + 1) + suffix, "index");
    const std::string unrelated = dir.file("x.vcf.gz.csi", "other");
    for (const std::string& p : {replaced, untouched, created}) registerOutputFile(p);
    dir.file("x.vcf.gz", "half written");
    dir.file("c.bam", "half written");
    removeRunFiles();
    EXPECT_FALSE(exists(replaced));
    EXPECT_FALSE(exists(created));
    EXPECT_TRUE(exists(untouched));
    EXPECT_TRUE(exists(unrelated));
    for (const char* suffix : suffixes) {
        EXPECT_FALSE(exists(replaced + suffix)) << suffix;
        EXPECT_TRUE(exists(untouched + suffix)) << suffix;
        EXPECT_TRUE(exists(created + suffix)) << suffix;
    }
    // An index the run wrote after it took the output on is left to its own
    // registration.
    clearRunFiles();
    const std::string again = dir.file("y.vcf.gz", "old");
    registerOutputFile(again);
    usleep(20000);
    dir.file("y.vcf.gz.tbi", "new index");
    dir.file("y.vcf.gz", "half written");
    removeRunFiles();
    EXPECT_FALSE(exists(again));
    EXPECT_TRUE(exists(again + ".tbi"));
}

// Which outputs get a lock file beside them, and that the lock files go once
// the run's outputs are complete or the run fails.
TEST(RunFiles, OutputLocksBesideTheOutputsTheRunWrites) {
    TempDir dir;
    clearRunFiles();
    const std::string d = dir.path();
    const std::string input = dir.file("in.bam", "x");
    mkfifo((d + "/pipe.txt").c_str(), 0644);
    struct Case {
        std::string path, use;
        bool locked;
    } cases[] = {
        {d + "/o.vcf.gz", "A output", true},
        {d + "/o.vcf.gz.tbi", "A output index", false},  // held by its data file's lock
        {d + "/m.txt", "B --metrics output", true},
        {"/dev/null", "C output", false},
        {d + "/pipe.txt", "D output", false},
        {d + "/in.bam_tmp_lock", "E output", true},
        {d + "/in.bam", "F output", false},  // its lock's name is E's output: left alone
        {d + "/none/o.txt", "G output", false},       // no folder: the output's opening says so
    };
    std::vector<RunFileUse> outputs;
    for (const Case& c : cases) outputs.push_back({c.path, c.use});
    lockOutputFiles({{input, "input file (-i)"}}, outputs);
    for (const Case& c : cases) EXPECT_EQ(exists(c.path + "_tmp_lock"), c.locked) << c.path;
    clearRunFiles();
    for (const Case& c : cases) EXPECT_FALSE(exists(c.path + "_tmp_lock")) << c.path;

    lockOutputFiles({}, {{d + "/o.vcf.gz", "A output"}});
    EXPECT_TRUE(exists(d + "/o.vcf.gz_tmp_lock"));
    removeRunFiles();
    EXPECT_FALSE(exists(d + "/o.vcf.gz_tmp_lock"));
    clearRunFiles();
}

// A folder the run made to share (kept intermediates): a failing run removes
// it only once its own files are gone and nothing else is in it; a run that
// ends well keeps it.
TEST(RunFiles, NewFoldersGoOnlyWhenEmpty) {
    TempDir dir;
    clearRunFiles();
    const std::string mine = dir.path() + "/mine", shared = dir.path() + "/shared", kept = dir.path() + "/kept";
    for (const std::string& f : {mine, shared}) {
        ASSERT_EQ(mkdir(f.c_str(), 0755), 0);
        registerNewFolder(f);
    }
    const std::string part = mine + "/novo_hap.vcf_0", output = mine + "/novo_hap.vcf";
    registerTempFile(part);
    registerOutputFile(output);
    std::ofstream(part) << "x";
    std::ofstream(output) << "x";
    std::ofstream(shared + "/other_run.vcf") << "x";  // another run's
    removeRunFiles();
    EXPECT_FALSE(exists(mine));
    EXPECT_TRUE(exists(shared + "/other_run.vcf"));
    ASSERT_EQ(mkdir(kept.c_str(), 0755), 0);
    registerNewFolder(kept);
    clearRunFiles();
    removeRunFiles();
    EXPECT_TRUE(exists(kept));
}

namespace {
// Whether a process runs (a zombie does not).
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

pid_t startShell(const std::string& script) {
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(spawnRunChild("/bin/sh", const_cast<char* const*>(argv), &pid), 0);
    return pid;
}

pid_t readPid(const std::string& path) {
    for (int i = 0; i < 500; i++) {
        std::ifstream in(path);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        usleep(10000);
    }
    return -1;
}
}  // namespace

// Commands the run starts: a group of their own, whose leftovers are killed
// once the command ends; a command that ignores SIGTERM gets SIGKILL; a
// failing run ends them all.
TEST(RunFiles, StartedCommandsEndWithTheirWholeGroup) {
    TempDir dir;
    clearRunFiles();
    const std::string left = dir.path() + "/left";
    pid_t pid = startShell("sleep 100 & echo $! > '" + left + "'; exit 3");
    EXPECT_EQ(getpgid(pid), pid);
    const int status = waitRunChild(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const pid_t straggler = readPid(left);
    for (int i = 0; i < 200 && running(straggler); i++) usleep(10000);
    EXPECT_FALSE(running(straggler)) << "what the command left running";

    const std::string stubborn = dir.path() + "/stubborn";
    pid = startShell("trap '' TERM; sleep 100 & echo $! > '" + stubborn + "'; wait");
    const pid_t child = readPid(stubborn);
    stopRunChild(pid);
    EXPECT_FALSE(running(pid));
    for (int i = 0; i < 200 && running(child); i++) usleep(10000);
    EXPECT_FALSE(running(child));
    EXPECT_EQ(waitRunChild(pid), -1) << "a stopped command is no child to wait for";

    pid = startShell("exec sleep 100");
    removeRunFiles();
    EXPECT_FALSE(running(pid));
    clearRunFiles();
}
