#include "driver/runfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>

extern char** environ;

namespace {
// A path made absolute with "." and ".." taken away by its text alone.
std::string lexicalAbsolute(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        full = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + full;
    }
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= full.size()) {
        size_t slash = full.find('/', at);
        if (slash == std::string::npos) slash = full.size();
        std::string part = full.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// The path as a file is opened by it: the folder with every link resolved,
// the last name as given (a link of that name is itself the part's name).
std::string namedPath(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char buf[PATH_MAX];
    if (!base.empty() && base != "." && base != ".." && realpath(dir.c_str(), buf))
        return std::string(buf) + (buf[1] ? "/" : "") + base;
    return lexicalAbsolute(path);
}

// The path with every link and "." or ".." resolved, as far as the file
// system knows it: the whole path, else its folder and the last name.
std::string resolvedPath(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf)) return buf;
    return namedPath(path);
}

struct Identity {
    bool exists = false;
    bool device = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string resolved;
};

Identity identify(const std::string& path) {
    Identity id;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.device = S_ISCHR(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    } else {
        id.resolved = resolvedPath(path);
    }
    return id;
}

bool sameFile(const Identity& a, const Identity& b) {
    if (a.device || b.device || a.exists != b.exists) return false;
    if (a.exists) return a.dev == b.dev && a.ino == b.ino;
    return a.resolved == b.resolved;
}

// Whether name is one a part of base may take: base, "_", then a digit (a
// shard part and the names made from it) or "tmp_" (a merger's files).
bool partNameOf(const std::string& name, const std::string& base) {
    if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '_')
        return false;
    const char* rest = name.c_str() + base.size() + 1;
    return (*rest >= '0' && *rest <= '9') || strncmp(rest, "tmp_", 4) == 0;
}

[[noreturn]] void clash(const RunFileUse& output, const RunFileUse& other) {
    throw std::invalid_argument("cannot open file " + output.path + ", it is both the " + output.use +
                                " and the " + other.use + " " + other.path);
}

struct OutputRecord {
    std::string path;
    bool existed = false;
    struct stat before {};
    struct timespec registered {};  // when the run took the output on
};

struct FileRegistry {
    std::shared_mutex creating;  // shared while a temporary file is created
    std::mutex mutex;
    std::set<std::string> temps;
    std::set<std::string> folders;
    std::set<std::string> newFolders;  // removed only when empty
    std::vector<OutputRecord> outputs;
    std::vector<pid_t> children;  // each the leader of its process group
    std::vector<std::pair<std::string, int>> locks;  // lock file, its descriptor
};

FileRegistry& fileRegistry() {
    // Never destroyed: a failing thread may still use it while the process
    // exits.
    static FileRegistry* r = new FileRegistry;
    return *r;
}

bool changedSince(const struct stat& before, const struct stat& now) {
    return before.st_dev != now.st_dev || before.st_ino != now.st_ino || before.st_size != now.st_size ||
           before.st_mtim.tv_sec != now.st_mtim.tv_sec || before.st_mtim.tv_nsec != now.st_mtim.tv_nsec;
}
}  // namespace

void checkFileClashes(const std::vector<RunFileUse>& inputs, const std::vector<RunFileUse>& outputs,
                      const std::vector<RunFileUse>& partBases) {
    std::vector<Identity> in, out;
    for (const RunFileUse& f : inputs) in.push_back(identify(f.path));
    for (const RunFileUse& f : outputs) out.push_back(identify(f.path));
    for (size_t o = 0; o < outputs.size(); o++) {
        for (size_t i = 0; i < inputs.size(); i++)
            if (sameFile(out[o], in[i])) clash(outputs[o], inputs[i]);
        for (size_t p = 0; p < o; p++)
            if (sameFile(out[o], out[p])) clash(outputs[o], outputs[p]);
    }
    if (partBases.empty()) return;
    std::vector<std::string> bases;
    for (const RunFileUse& b : partBases) bases.push_back(namedPath(b.path));
    for (const std::vector<RunFileUse>* files : {&inputs, &outputs}) {
        for (const RunFileUse& f : *files) {
            // By its own name, and by the file a link of another name leads to.
            const std::string name = namedPath(f.path), target = resolvedPath(f.path);
            for (size_t b = 0; b < bases.size(); b++)
                if (partNameOf(name, bases[b]) || partNameOf(target, bases[b]))
                    throw std::invalid_argument("cannot open file " + f.path + ", it is both the " + f.use +
                                                " and a temporary part of the " + partBases[b].use + " " +
                                                partBases[b].path);
        }
    }
}

const RunFileUse* findRepeatedFile(const std::vector<RunFileUse>& files, const RunFileUse** first) {
    std::vector<Identity> ids;
    for (const RunFileUse& f : files) ids.push_back(identify(f.path));
    for (size_t b = 0; b < files.size(); b++) {
        for (size_t a = 0; a < b; a++) {
            if (!sameFile(ids[a], ids[b])) continue;
            if (first) *first = &files[a];
            return &files[b];
        }
    }
    return nullptr;
}

void registerTempFile(const std::string& path) {
    FileRegistry& r = fileRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.temps.insert(path);
}

void registerNewTempFile(const std::string& path) {
    registerTempFile(path);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) {
        // A link to a device (/dev/full, /dev/null) overwrites no file: it
        // stays, and the part is written to the device.
        struct stat target;
        if (stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) return;
    } else if (!S_ISREG(st.st_mode)) {
        return;
    }
    unlink(path.c_str());
}

TempFileCreation::TempFileCreation(const std::string& path) {
    fileRegistry().creating.lock_shared();
    registerNewTempFile(path);
}

TempFileCreation::~TempFileCreation() { fileRegistry().creating.unlock_shared(); }

std::string makeTempFolder(const std::string& path, const std::string& stem, const std::string& owner) {
    std::string pattern = path + stem + "XXXXXX";
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // Nothing can be made beside a device.
        const char* tmp = getenv("TMPDIR");
        const size_t slash = path.find_last_of('/');
        pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" +
                  (slash == std::string::npos ? path : path.substr(slash + 1)) + stem + "XXXXXX";
    }
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    {
        // A failing run waits for the folder to be made and registered, so
        // it never leaves one behind.
        std::shared_lock<std::shared_mutex> creating(fileRegistry().creating);
        if (mkdtemp(name.data())) {
            registerTempFolder(name.data());
            return name.data();
        }
    }
    throw std::runtime_error(owner + ": failed to make a temporary folder beside " + path + ", " + strerror(errno));
}

void registerTempFolder(const std::string& path) {
    FileRegistry& r = fileRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.folders.insert(path);
}

void registerNewFolder(const std::string& path) {
    FileRegistry& r = fileRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.newFolders.insert(path);
}

void registerOutputFile(const std::string& path) {
    OutputRecord record;
    record.path = path;
    record.existed = stat(path.c_str(), &record.before) == 0;
    clock_gettime(CLOCK_REALTIME, &record.registered);
    FileRegistry& r = fileRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.outputs.push_back(std::move(record));
}

namespace {
// Removes an output the failed run wrote. One that cannot be removed (its
// folder is not writable, only the file) is emptied instead, so that what
// the run wrote into it never looks like a complete output.
void discardOutput(const char* path) {
    if (unlink(path) == 0 || errno == ENOENT) return;
    if (truncate(path, 0) != 0) return;  // nothing more can be done
}

// An output the failed run was replacing is gone: the indexes of the file it
// replaced would be left beside no file, or beside a later one they do not
// match. Those from before the run go with it; one the run wrote itself is
// an output of its own.
void discardOldIndexes(const OutputRecord& o) {
    for (const char* suffix : {".tbi", ".idx", ".bai", ".crai"}) {
        const std::string index = o.path + suffix;
        struct stat st;
        if (lstat(index.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
        if (S_ISLNK(st.st_mode) && stat(index.c_str(), &st) != 0) st.st_mtim = {};
        const bool older = st.st_mtim.tv_sec < o.registered.tv_sec ||
                           (st.st_mtim.tv_sec == o.registered.tv_sec && st.st_mtim.tv_nsec < o.registered.tv_nsec);
        if (older) unlink(index.c_str());
    }
}

// Removes dir's entries below the open folder descriptor fd: files and
// links, and folders with their own entries (never followed through a
// link). Depth-bound: a run's folder holds a few levels at most.
void removeEntriesAt(int fd, int depth) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    for (const std::string& n : names) {
        struct stat st;
        if (fstatat(dirfd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth <= 0) continue;
            const int sub = openat(dirfd(dir), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) removeEntriesAt(sub, depth - 1);
            unlinkat(dirfd(dir), n.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dirfd(dir), n.c_str(), 0);
        }
    }
    closedir(dir);
}

bool removeFolder(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    removeEntriesAt(fd, 8);
    return rmdir(path.c_str()) == 0 || errno == ENOENT;
}

void removeRegistered(FileRegistry& r) {
    // Only files and links: a part name never legitimately names a device.
    for (const std::string& path : r.temps) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) unlink(path.c_str());
    }
    for (const OutputRecord& o : r.outputs) {
        struct stat now;
        // Only regular files: an output may be a device such as /dev/null.
        if (lstat(o.path.c_str(), &now) != 0) continue;
        // An output given as a link was written into the file it leads to:
        // that file goes, and the link with it.
        char target[PATH_MAX];
        const bool link = S_ISLNK(now.st_mode);
        if (link && (!realpath(o.path.c_str(), target) || stat(target, &now) != 0)) continue;
        if (!S_ISREG(now.st_mode)) continue;
        if (!o.existed || changedSince(o.before, now)) {
            discardOutput(link ? target : o.path.c_str());
            if (link) unlink(o.path.c_str());
            if (o.existed) discardOldIndexes(o);
        }
    }
    // Last: a registered file may lie in one of them.
    for (const std::string& path : r.folders) removeFolder(path);
}
}  // namespace

namespace {
// Whether a started command has ended (it is not waited for here: its
// waiter, if any, gets its status). An error means it is no child to wait
// for any more.
bool childEnded(pid_t pid, bool block) {
    for (;;) {
        siginfo_t info = {};
        if (waitid(P_PID, pid, &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0) return info.si_pid == pid;
        if (errno != EINTR) return true;
    }
}

void reapChild(pid_t pid, int* status) {
    int ignored;
    while (waitpid(pid, status ? status : &ignored, 0) < 0 && errno == EINTR) {
    }
}

// A command's grace between SIGTERM and SIGKILL.
constexpr int kGraceSteps = 100;
constexpr useconds_t kGraceStep = 10000;

// Ends a command with its group and waits for it. The group keeps its id
// until its leader is waited for, so no signal here can reach another group.
void endChildGroup(pid_t pid) {
    kill(-pid, SIGTERM);
    for (int i = 0; i < kGraceSteps && !childEnded(pid, false); i++) usleep(kGraceStep);
    // What ignored SIGTERM, and whatever the command left running.
    kill(-pid, SIGKILL);
    childEnded(pid, true);
    reapChild(pid, nullptr);
}

void endChildren(FileRegistry& r) {
    for (pid_t pid : r.children) endChildGroup(pid);
    r.children.clear();
}

// After the run's own files: what is left in such a folder is another run's.
void removeNewFolders(FileRegistry& r) {
    for (const std::string& path : r.newFolders) rmdir(path.c_str());
}
}  // namespace

int spawnRunChild(const char* path, char* const argv[], pid_t* pid) {
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr)) return rc;
    sigset_t none;
    sigemptyset(&none);
    int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) {
        // A failing run waits for the start, then finds the command
        // registered and ends it.
        FileRegistry& r = fileRegistry();
        std::shared_lock<std::shared_mutex> creating(r.creating);
        rc = posix_spawn(pid, path, nullptr, &attr, argv, environ);
        if (rc == 0) {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.children.push_back(*pid);
        }
    }
    posix_spawnattr_destroy(&attr);
    return rc;
}

int waitRunChild(pid_t pid) {
    const bool ended = childEnded(pid, true);
    const int waitError = errno;
    FileRegistry& r = fileRegistry();
    // Held for good by a failing run that is ending the command.
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = std::find(r.children.begin(), r.children.end(), pid);
    if (it == r.children.end()) {
        errno = ECHILD;
        return -1;
    }
    r.children.erase(it);
    if (!ended) {
        endChildGroup(pid);
        errno = waitError;
        return -1;
    }
    kill(-pid, SIGKILL);  // what the command left running
    int status = 0;
    reapChild(pid, &status);
    return status;
}

void stopRunChild(pid_t pid) {
    FileRegistry& r = fileRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = std::find(r.children.begin(), r.children.end(), pid);
    if (it == r.children.end()) return;
    r.children.erase(it);
    endChildGroup(pid);
}

void removeRunFiles() {
    FileRegistry& r = fileRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    endChildren(r);
    removeRegistered(r);
    removeNewFolders(r);
    r.temps.clear();
    r.folders.clear();
    r.newFolders.clear();
    r.outputs.clear();
}

bool removeTempFolder(const std::string& path) {
    FileRegistry& r = fileRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const bool gone = removeFolder(path);
    if (gone) r.folders.erase(path);
    return gone;
}

namespace {
void removeRunFilesForGood() {
    FileRegistry& r = fileRegistry();
    // Both held until the process ends: every creation under way has
    // finished and no thread registers or creates another file.
    r.creating.lock();
    r.mutex.lock();
    // First, so that no command writes into the files meanwhile.
    endChildren(r);
    removeRegistered(r);
    // A part named by Engine::shardName is created by its algo without the
    // guard: look once more after the moment that takes.
    usleep(20000);
    removeRegistered(r);
    removeNewFolders(r);
}
}  // namespace

void removeRunFilesAndExit(int status) {
    removeRunFilesForGood();
    _exit(status);
}

void removeRunFilesAndRaise(int sig) {
    removeRunFilesForGood();
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

namespace {
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Locks name (made when missing), waiting for another holder; -1 when no lock
// can be had there.
int holdLock(const std::string& name, const std::string& output) {
    bool told = false;
    for (;;) {
        int fd = open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        int got;
        while ((got = flock(fd, LOCK_EX | (told ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
        }
        if (got != 0 && errno == EWOULDBLOCK && !told) {
            fprintf(stderr, "Waiting for another run writing %s\n", output.c_str());
            told = true;
            close(fd);
            continue;
        }
        if (got != 0) {
            close(fd);
            return -1;
        }
        // A holder removes the file before it lets go: the lock counts only
        // while the name still leads to the locked file.
        struct stat held, now;
        if (fstat(fd, &held) == 0 && lstat(name.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino)
            return fd;
        close(fd);
    }
}
}  // namespace

void lockOutputFiles(const std::vector<RunFileUse>& inputs, const std::vector<RunFileUse>& outputs) {
    std::set<std::string> runFiles;
    for (const std::vector<RunFileUse>* files : {&inputs, &outputs})
        for (const RunFileUse& f : *files) runFiles.insert(resolvedPath(f.path));
    std::vector<std::pair<std::string, std::string>> wanted;  // lock, output
    for (const RunFileUse& f : outputs) {
        struct stat st;
        if (endsWith(f.use, " index") || (stat(f.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) continue;
        std::string name = namedPath(f.path) + "_tmp_lock";
        if (!runFiles.count(name)) wanted.push_back({name, f.path});
    }
    // One order for every run, so two runs never wait for each other.
    std::sort(wanted.begin(), wanted.end());
    for (const auto& [name, output] : wanted) {
        int fd = holdLock(name, output);
        if (fd < 0) continue;
        FileRegistry& r = fileRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.temps.insert(name);
        r.locks.push_back({name, fd});
    }
}

void clearRunFiles() {
    FileRegistry& r = fileRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Removed before let go, so a waiting run finds the lock gone, not free.
    for (const auto& [name, fd] : r.locks) {
        if (r.temps.count(name)) unlink(name.c_str());
        close(fd);
    }
    r.locks.clear();
    r.temps.clear();
    r.folders.clear();
    r.newFolders.clear();
    r.outputs.clear();
}
