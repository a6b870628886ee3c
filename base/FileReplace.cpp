#include "FileReplace.h"

#include "DescriptorReserve.h"
#include "FileDescriptor.h"
#include "FileText.h"
#include "SystemCalls.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *TemporarySuffix = ".tmp";
constexpr size_t RandomLength = 6;

std::string DirectoryOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Reason(int error)
{
    return std::system_category().message(error);
}

// Whether the kernel would refuse to follow the link at `path` (seen by
// lstat as `link`) under its protected-links rule: a link in a sticky folder
// that everyone may write to is followed only by its owner, or when it
// belongs to the folder's owner. readlink sidesteps that rule, so a save that
// resolves links itself applies it by hand; otherwise a link another user
// planted in /tmp would make a save by root replace a file anywhere.
bool PlantedByAnotherUser(const std::string &path, const struct stat &link)
{
    struct stat folder {};
    if (::stat(DirectoryOf(path).c_str(), &folder) != 0)
        return false;
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return shared && link.st_uid != ::geteuid() && link.st_uid != folder.st_uid;
}

// Follows symbolic links so that the rename replaces the file a link names
// rather than the link itself. A loop, an unreadable link or one another
// user planted in a shared folder is an error (`reason`): replacing the link
// with a plain file would cut what it points at loose.
bool ResolveLinks(std::string &path, std::string &reason)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return true;
        if (PlantedByAnotherUser(path, info)) {
            reason = path + " is a link that another user made in a folder everyone may write to; it is not followed";
            return false;
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        if (length < 0) {
            reason = Reason(errno);
            return false;
        }
        if (length == 0 || static_cast<size_t>(length) >= sizeof target) {
            reason = Reason(ENAMETOOLONG);
            return false;
        }
        std::string next(target, static_cast<size_t>(length));
        path = next.front() == '/' ? next : DirectoryOf(path) + "/" + next;
    }
    reason = Reason(ELOOP);
    return false;
}

// The process's file creation mask, read without changing it: setting it
// to learn it would briefly affect files that other threads create.
mode_t CurrentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

// False with errno set when the text could not be written whole.
bool WriteWhole(int fd, const std::string &data, const PositionedWriteCall &pwrite)
{
    const WriteOutcome outcome = WriteAllAt(fd, data, 0, pwrite);
    if (outcome.error != 0)
        errno = outcome.error;
    return outcome.error == 0;
}

// From the kernel's generator at each call, so that nobody who saw earlier
// names can tell the next one and plant something there first.
std::string RandomName(const std::string &target)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937 fallback{std::random_device{}()};
    unsigned char bytes[RandomLength];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes))
        for (unsigned char &byte : bytes)
            byte = static_cast<unsigned char>(fallback());
    std::string name = target + ".";
    for (const unsigned char byte : bytes)
        name += letters[byte % (sizeof letters - 1)];
    return name + TemporarySuffix;
}

// Calls `create` with fresh names of our pattern for `target` until one is
// not taken yet. `name` is the name tried last; errno says why it failed.
template <class Create>
bool UnderFreshName(const std::string &target, std::string &name, Create create)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = RandomName(target);
        if (create(name))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

std::string CannotKeep(const std::string &kept)
{
    return "cannot keep the previous file as " + kept + ": ";
}

// Temporary files of earlier saves that were killed before their rename.
// A save holds a lock on its file while it works, so a file whose lock can
// be taken belongs to no running save.
void RemoveStaleTemporaries(const std::string &directory, const std::string &base)
{
    DIR *dir = ::opendir(directory.c_str());
    if (dir == nullptr)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        if (!IsTemporaryNameFor(entry->d_name, base))
            continue;
        FileDescriptor file(::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// A new file in the directory for the text: unnamed where the file system
// offers it, so that a kill leaves nothing behind, else under a name of our
// pattern. `name` is empty for an unnamed file.
int CreateTemporary(const std::string &directory, const std::string &target, bool unnamed, std::string &name)
{
    int fd = -1;
    if (unnamed)
        fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    else
        errno = EOPNOTSUPP;
    if (fd >= 0) {
        name.clear();
    } else {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return -1;
        const auto create = [&fd](const std::string &fresh) {
            // Nothing planted at the name is opened: not a link, and a FIFO
            // (which O_EXCL refuses anyway) could never block the open.
            fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
            return fd >= 0;
        };
        if (!UnderFreshName(target, name, create))
            return -1;
    }
    ::flock(fd, LOCK_EX);
    return fd;
}

// Gives an unnamed file a name of our pattern, so that it can be renamed
// over the target (a link cannot replace an existing name).
bool NameTemporary(int fd, const std::string &target, std::string &name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const auto link = [&](const std::string &fresh) {
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, fresh.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        // Without /proc, the direct form, which needs privilege.
        return errno == ENOENT && ::linkat(fd, "", AT_FDCWD, fresh.c_str(), AT_EMPTY_PATH) == 0;
    };
    if (UnderFreshName(target, name, link))
        return true;
    name.clear();
    return false;
}

// The names a kept file may take, in order: the suffix, then the suffix
// with .1, .2, and so on. Kept files are never replaced, so each damaged
// file of a series survives.
constexpr int KeptNames = 1000;

std::string KeptCandidate(const std::string &target, const std::string &suffix, int index)
{
    return target + suffix + (index == 0 ? std::string() : "." + std::to_string(index));
}

// A rename that fails with EEXIST rather than replace what is there. File
// systems that cannot promise it get a look before the rename instead.
bool MoveWithoutReplacing(const std::string &from, const std::string &to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL)
        return false;
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Gives the old file a second name that no file has yet, while it keeps its
// first, so the target never goes missing. Where no second name can be
// made (another user's file, say), the old file moves instead, and the
// target is missing until the next rename. Sets `kept` and `movedAway`;
// false with errno set when neither could be done.
bool KeepUnderFreeName(const std::string &target, const std::string &suffix, std::string &kept, bool &movedAway)
{
    for (int index = 0; index < KeptNames; ++index) {
        kept = KeptCandidate(target, suffix, index);
        if (::link(target.c_str(), kept.c_str()) == 0) {
            movedAway = false;
            return true;
        }
        if (errno == EEXIST)
            continue;
        if (MoveWithoutReplacing(target, kept)) {
            movedAway = true;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

ReplaceResult Failed(int error, const std::string &prefix = {})
{
    ReplaceResult result;
    result.error = prefix + Reason(error);
    return result;
}

// For a directory that takes no new file: the space for the new text is
// reserved first, so a full disk leaves the old text as it was.
ReplaceResult RewriteInPlace(const std::string &path, const std::string &data, int refusal,
                             const PositionedWriteCall &pwrite)
{
    constexpr int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path.c_str(), O_RDWR | flags);
    if (fd < 0 && errno == EACCES)
        fd = ::open(path.c_str(), O_WRONLY | flags);
    if (fd < 0)
        return Failed(errno == ENOENT ? refusal : errno);
    FileDescriptor file(fd);
    // What took the file's place since it was looked at is written into only
    // if it is a regular file too.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return Failed(errno);
    if (!S_ISREG(info.st_mode)) {
        ReplaceResult result;
        result.error = NotARegularFile(info.st_mode);
        return result;
    }
    if (!data.empty()) {
        const int reserved = ::posix_fallocate(file.get(), 0, static_cast<off_t>(data.size()));
        if (reserved != 0)
            return Failed(reserved);
    }
    if (!WriteWhole(file.get(), data, pwrite) || ::ftruncate(file.get(), static_cast<off_t>(data.size())) != 0
        || ::fsync(file.get()) != 0 || !file.Close())
        return Failed(errno);
    ReplaceResult result;
    result.written = true;
    return result;
}

} // namespace

std::string KeptNameFor(const std::string &path, const std::string &suffix)
{
    std::string target = path;
    std::string ignored;
    if (!ResolveLinks(target, ignored))
        target = path;
    for (int index = 0; index < KeptNames; ++index) {
        const std::string candidate = KeptCandidate(target, suffix, index);
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) != 0 && errno == ENOENT)
            return candidate;
    }
    return KeptCandidate(target, suffix, KeptNames);
}

bool IsTemporaryNameFor(const std::string &entry, const std::string &base)
{
    const std::string suffix = TemporarySuffix;
    if (entry.size() != base.size() + 1 + RandomLength + suffix.size() || entry.compare(0, base.size(), base) != 0
        || entry[base.size()] != '.' || entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (size_t i = base.size() + 1; i < base.size() + 1 + RandomLength; ++i) {
        const char c = entry[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

ReplaceResult ReplaceFile(const std::string &path, const std::string &data, const ReplaceOptions &options)
{
    if (path.empty())
        return Failed(ENOENT);
    CReserveReleased reserve(options.reserve);

    std::string target = path;
    std::string linkError;
    if (!ResolveLinks(target, linkError)) {
        ReplaceResult result;
        result.error = linkError;
        return result;
    }
    // Only a regular file, or none, is ever replaced: a device, a FIFO, a
    // socket or a folder at the path stays what it is.
    struct stat found {};
    if (::lstat(target.c_str(), &found) == 0 && !S_ISREG(found.st_mode)) {
        ReplaceResult result;
        result.error = NotARegularFile(found.st_mode);
        return result;
    }
    const std::string directory = DirectoryOf(target);
    RemoveStaleTemporaries(directory, BaseOf(target));

    std::string temporary;
    FileDescriptor file(CreateTemporary(directory, target, options.unnamedTemporary, temporary));
    if (file.get() < 0) {
        const int refusal = errno;
        const bool permission = refusal == EACCES || refusal == EPERM;
        if (permission && options.keepOldWithSuffix.empty() && options.rewriteInPlace)
            return RewriteInPlace(target, data, refusal, options.write);
        // Rewriting in place would overwrite the file that is to be kept.
        if (permission)
            return Failed(refusal, CannotKeep(target + options.keepOldWithSuffix));
        return Failed(refusal);
    }
    const auto discard = [&](int error, const std::string &prefix = {}) {
        if (!temporary.empty())
            ::unlink(temporary.c_str());
        return Failed(error, prefix);
    };

    // A new file gets what the old one had, or what a plain create would
    // give. A mode that kept its owner from reading it would make the next
    // start take the new file for damaged too, so such a file gets what a
    // plain create gives, and at least its owner's reading and writing.
    mode_t mode = 0;
    struct stat old {};
    if (options.mode)
        mode = *options.mode;
    else if (::stat(target.c_str(), &old) != 0)
        mode = 0666 & ~CurrentUmask();
    else if ((old.st_mode & S_IRUSR) == 0)
        mode = (0666 & ~CurrentUmask()) | S_IRUSR | S_IWUSR;
    else
        mode = old.st_mode & 07777;

    if (::fchmod(file.get(), mode) != 0 || !WriteWhole(file.get(), data, options.write)
        || (options.durable && ::fsync(file.get()) != 0))
        return discard(errno);
    if (temporary.empty() && !NameTemporary(file.get(), target, temporary))
        return discard(errno);

    ReplaceResult result;
    bool movedAway = false;
    if (!options.keepOldWithSuffix.empty()) {
        std::string kept;
        if (KeepUnderFreeName(target, options.keepOldWithSuffix, kept, movedAway))
            result.keptAs = kept;
        else if (errno != ENOENT)
            return discard(errno, CannotKeep(kept));
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        if (movedAway)
            ::rename(result.keptAs.c_str(), target.c_str());
        return discard(error);
    }
    file.Close();
    // Make the renames themselves durable.
    if (options.durable) {
        FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0)
            ::fsync(dir.get());
    }
    result.written = true;
    return result;
}
