// The files of a run: the check that no output is an input or another
// output (made before anything is opened for writing), and the process-wide
// registry of the files a run writes, so that a failed run removes its
// temporary parts and the outputs it created instead of leaving them looking
// complete.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// One file of the run and what it is, as messages name it ("input file
// (-i)", "AlignmentStat output").
struct RunFileUse {
    std::string path;
    std::string use;
};

// Throws std::invalid_argument at the first output that is also an input or
// another output: "cannot open file <output>, it is both the <use> and the
// <other use> <other path>". Files are compared by device and inode where
// they exist (links and other spellings of a path are the same file), else
// by their resolved path. Character devices (/dev/null, /dev/stdout) never
// clash.
//
// partBases are outputs whose temporary parts are written beside them during
// the run (base + "_<shard>", and names made from those, such as
// base + "_tmp_<n>"): an input or output named like such a part (base, "_",
// then a digit or "tmp_") throws "cannot open file <file>, it is both the
// <use> and a temporary part of the <base use> <base>". These compare by
// name: the folder resolved, the last name as given, as the part is opened.
void checkFileClashes(const std::vector<RunFileUse>& inputs, const std::vector<RunFileUse>& outputs,
                      const std::vector<RunFileUse>& partBases = {});

// The first two uses of one file among files (the later one first), null when
// all differ; the same comparison as checkFileClashes.
const RunFileUse* findRepeatedFile(const std::vector<RunFileUse>& files, const RunFileUse** first);

// Holds the outputs against other runs writing one of them at once (a retried
// job racing a stale one, on one machine or on several sharing the folder):
// such runs would write into each other's temporary parts and into one file.
// Each output but the indexes that come with one gets a lock file beside it,
// its name followed by "_tmp_lock", locked (flock) for the rest of the run; a
// run that finds one held says so on standard error and waits until the
// other run ends, so each output is one run's whole file. A lock file is a
// temporary file of the run, removed when its outputs are complete
// (clearRunFiles) or the run fails. Devices and pipes are not held, nor an
// output whose lock cannot be made (a folder without write permission, a
// file system without locks): its own opening reports what is wrong. Lock
// names that are files of the run (inputs or outputs) are left alone.
void lockOutputFiles(const std::vector<RunFileUse>& inputs, const std::vector<RunFileUse>& outputs);

// Registry. Thread-safe; names may be registered more than once.
// A temporary file of the run (a shard part): removed if the run fails,
// whether or not its owner removed it already.
void registerTempFile(const std::string& path);
// A temporary file the run is about to create: registered as above, and
// what the name holds from before (a part left by a killed run, a link made
// by someone else) removed when it is a file or a link to one, so that the
// part is a file of its own: writing it never reaches another file through a
// link or a second name. A link to a device stays. Call it only before the
// run creates the file.
void registerNewTempFile(const std::string& path);
// Held while a temporary file is registered (as a new one) and created: a
// failing run waits for every creation under way before it removes the
// files, so none is created behind its back. Create the file while the
// object lives:
//   { TempFileCreation creating(partPath); out = open(partPath, ...); }
class TempFileCreation {
public:
    explicit TempFileCreation(const std::string& path);
    ~TempFileCreation();
    TempFileCreation(const TempFileCreation&) = delete;
    TempFileCreation& operator=(const TempFileCreation&) = delete;
};
// A private temporary folder of the run: made with mkdtemp beside path (in
// path's folder, named after it: "<path><stem>XXXXXX"; in $TMPDIR or /tmp
// when path is a device such as /dev/null) and registered, so that a failed
// or stopped run removes it with everything in it. Throws std::runtime_error
// "<owner>: failed to make a temporary folder beside <path>, <cause>".
std::string makeTempFolder(const std::string& path, const std::string& stem, const std::string& owner);
// Registers a folder made for the run alone: removed with what it holds
// (files, links and the folders in it, never what a link leads to) if the
// run fails.
void registerTempFolder(const std::string& path);
// The run's own removal of such a folder once its files are used up: removes
// it as a failed run would, and forgets it. True when it is gone.
bool removeTempFolder(const std::string& path);
// A folder the run has just made (mkdir) to write files in that other runs
// may share, such as a folder named for kept intermediates: if the run
// fails, it is removed after the run's own files, and only when nothing else
// is left in it.
void registerNewFolder(const std::string& path);

// Commands the run starts (an external aligner) run in a process group of
// their own, so that a run that fails or is stopped ends all they started:
// the group gets SIGTERM, then SIGKILL after a short grace, and the run waits
// for the command before it removes its files.
//
// Starts path with argv and the run's environment, every signal unblocked,
// in a new process group, registered. 0, or the error number of the failed
// start.
int spawnRunChild(const char* path, char* const argv[], pid_t* pid);
// Waits for a started command to end and returns its wait status (-1 when it
// cannot be waited for, errno set); whatever is left of its group is killed.
// Blocks for good when a failing run is ending the command meanwhile.
int waitRunChild(pid_t pid);
// Ends a started command that is not waited for (a failure on the way):
// SIGTERM to its group, SIGKILL after the grace, and waits for it.
void stopRunChild(pid_t pid);
// An output about to be opened: removed if the run fails, when it did not
// exist before or has been written since (a file the run never touched
// stays). An output that is a link goes together with the file it leads to;
// one that cannot be removed is emptied. One the run was replacing takes
// the indexes beside it (".tbi", ".idx", ".bai", ".crai") that are older
// than the run with it.
void registerOutputFile(const std::string& path);
// Removes every registered file that is still there. Called on the way to a
// failing exit; safe to call from any thread, also more than once.
void removeRunFiles();
// The same on the way out of a failing process with other threads still
// running: then ends the process with _exit(status), never returning, and
// no thread can register a file meanwhile.
[[noreturn]] void removeRunFilesAndExit(int status);
// The same for a run stopped by a signal: then the process dies of that
// signal (its default action), as it would have without the removal.
[[noreturn]] void removeRunFilesAndRaise(int signal);
// Forgets every registration (for tests that run several runs in one process)
// and gives up the output locks, removing their files.
void clearRunFiles();
