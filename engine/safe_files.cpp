/*
 * Creates private folders and writes, removes and lists files in them, on Windows and on POSIX
 * systems. A write goes to a new, randomly named file beside the target, is flushed and measured
 * there, and only then gets the target's name, so a failed write leaves what stood under that name
 * untouched. The public functions return false with a message in the caller's FileError; a file or
 * folder already gone, or already there in an exclusive write, counts as success and shows only in
 * the bool they set. The system's last error is the state the helpers share, so it has to be read
 * before another system call replaces it.
 */
#include "safe_files.h"

#if defined(_WIN32)
#define _CRT_RAND_S // rand_s, from the system's random generator
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__) && defined(__x86_64__)
#include <sys/syscall.h>
#endif
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#if defined(_WIN32)
bool isSeparator(char c) {
    return c == '\\' || c == '/';
}
#else
bool isSeparator(char c) {
    return c == '/';
}
#endif

// Paths of the folders' files; longer ones are refused.
constexpr std::size_t kPathBytes = 4096;

// Returns false in every case, so that a caller can report and leave in one statement. The format
// must take two strings, path and then reason; messages without a reason end in %s and pass an
// empty one. Text too long for error.text is cut, still terminated.
bool fail(FileError& error, const char* format, const char* path, const char* reason) {
    std::snprintf(error.text, sizeof error.text, format, path, reason);
    return false;
}

// Describes the last failed system call of this thread, so it must come before any cleanup call.
// On Windows the text lives in one buffer per thread, which the next call overwrites.
const char* systemReason() {
#if defined(_WIN32)
    static thread_local char text[128];
    std::snprintf(text, sizeof text, "Windows error %lu", GetLastError());
    return text;
#else
    return std::strerror(errno);
#endif
}

// Adds a separator only where folder lacks one: "a" and "b" give "a/b", and so do "a/" and "b".
// snprintf returns the length the whole path needs, so a result of 4096 or more means it was cut
// and out must not be used.
bool joined(char (&out)[kPathBytes], const char* folder, const char* name) {
    const std::size_t length = std::strlen(folder);
    const bool separate = length > 0 && !isSeparator(folder[length - 1]);
    return std::snprintf(out, sizeof out, "%s%s%s", folder, separate ? "/" : "", name) <
           int(sizeof out);
}

// 16 hex digits from the system's random generator.
bool randomDigits(char (&digits)[17]) {
    unsigned char bytes[8];
#if defined(_WIN32)
    for (int i = 0; i < 8; i += 4) {
        unsigned int value;
        if (rand_s(&value) != 0)
            return false;
        // Each round supplies four of the eight bytes.
        std::memcpy(bytes + i, &value, 4);
    }
#else
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A short read counts as failure, since the rest of bytes would be uninitialised.
    const bool read = ::read(fd, bytes, sizeof bytes) == ssize_t(sizeof bytes);
    close(fd);
    if (!read)
        return false;
#endif
    // Byte i goes to digits[2i] and digits[2i + 1]. The terminator written after it is overwritten
    // by the next byte, and the last one lands in digits[16], which is why the array holds 17.
    for (int i = 0; i < 8; ++i)
        std::snprintf(digits + 2 * i, 3, "%02x", bytes[i]);
    return true;
}

// The tag becomes part of a file name, so separators and dots are refused: the temporary file then
// stays in the target's folder. An empty tag passes; the longest allowed has 199 characters.
bool validTag(const char* tag) {
    for (const char* c = tag; *c != '\0'; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                           (*c >= '0' && *c <= '9') || *c == '_' || *c == '-';
        if (!plain)
            return false;
    }
    return std::strlen(tag) < 200;
}

#if defined(_WIN32)

// Windows: no ownership test (the folder's access list decides); a link
// (a reparse point) is refused.
bool checkFolder(const char* folder, FileError& error) {
    const DWORD attributes = GetFileAttributesA(folder);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return fail(error, "cannot use the folder %s: %s", folder, systemReason());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return fail(error, "%s is not a folder%s", folder, "");
    // The attributes are those of the link itself, not of its target, so the flag is visible here.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return fail(error, "the folder %s is a link%s; give the folder it points to", folder, "");
    return true;
}

// Made, or there already (a drive's root included, which cannot be made).
bool makeOneFolder(const char* folder, bool* made) {
    *made = CreateDirectoryA(folder, nullptr) != 0;
    const DWORD attributes = GetFileAttributesA(folder);
    return *made ||
           (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
}

#else

// The status of a path (of a link itself with follow false) or of an open
// file. The shipped Linux files load with glibc 2.28, which has no stat,
// lstat or fstat symbols of its own (2.33 made them so): there they are the
// system calls themselves, whose struct stat is glibc's on x86-64.
#if defined(__linux__) && defined(__x86_64__)
int statusOf(const char* path, struct stat* status, bool follow) {
    // syscall returns -1 and sets errno as the library functions do, so systemReason works after
    // either variant. AT_FDCWD resolves relative paths from the current folder.
    return int(syscall(SYS_newfstatat, AT_FDCWD, path, status, follow ? 0 : AT_SYMLINK_NOFOLLOW));
}
int statusOf(int fd, struct stat* status) {
    return int(syscall(SYS_fstat, fd, status));
}
#else
int statusOf(const char* path, struct stat* status, bool follow) {
    return follow ? stat(path, status) : lstat(path, status);
}
int statusOf(int fd, struct stat* status) {
    return fstat(fd, status);
}
#endif

// A folder of the user's own that no one else may write to.
bool ownFolderStatus(const struct stat& status) {
    // Mode 0755 passes, while 0775 fails on its group write bit.
    return S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Looks twice: at the path itself, where a link is accepted only if it is the user's own, and then
// at what it leads to, which must be a folder of the user's that others cannot write into.
bool checkFolder(const char* folder, FileError& error) {
    struct stat link;
    if (statusOf(folder, &link, false) != 0)
        return fail(error, "cannot use the folder %s: %s", folder, systemReason());
    if (S_ISLNK(link.st_mode) && link.st_uid != geteuid())
        return fail(error, "the folder %s is a link of another user's%s", folder, "");
    struct stat status;
    if (statusOf(folder, &status, true) != 0)
        return fail(error, "cannot use the folder %s: %s", folder, systemReason());
    if (!S_ISDIR(status.st_mode))
        return fail(error, "%s is not a folder%s", folder, "");
    if (status.st_uid != geteuid())
        return fail(error, "the folder %s belongs to another user%s", folder, "");
    // Type and owner have been tested above with messages of their own, so only the write bits can
    // fail here.
    if (!ownFolderStatus(status))
        return fail(error, "others may write into the folder %s%s (chmod go-w)", folder, "");
    return true;
}

// Made, or there already.
bool makeOneFolder(const char* folder, bool* made) {
    *made = mkdir(folder, 0700) == 0;
    struct stat status;
    // The order matters: errno must still be mkdir's when it is compared. EEXIST is also given for
    // a plain file, hence the status test, which follows links so that a link to a folder counts
    // as a folder.
    return *made ||
           (errno == EEXIST && statusOf(folder, &status, true) == 0 && S_ISDIR(status.st_mode));
}

#endif

} // namespace

// Works on a copy of the name that is cut at each separator in turn. Parents that were there
// already are not checked for ownership, as system folders belong to others; the last folder is
// checked whether it was made or found.
bool makeOwnFolder(const char* folder, FileError& error) {
    char path[kPathBytes];
    const std::size_t length = std::strlen(folder);
    if (length == 0 || length >= sizeof path)
        return fail(error, "cannot use the folder %s: %s", folder, "the name is empty or too long");
    // Each missing parent, then the folder; the folders made are checked.
    std::memcpy(path, folder, length + 1);
    std::size_t made[64];
    int madeCount = 0;
    // For "/a/b" the cuts fall at 2 and 4, giving "/a" and "/a/b". Starting at 1 keeps a leading
    // separator from producing an empty name.
    for (std::size_t end = 1; end <= length; ++end) {
        if (end < length && !isSeparator(path[end]))
            continue;
        const char kept = path[end];
        path[end] = '\0';
        bool madeNow = false;
        if (!makeOneFolder(path, &madeNow)) {
            // Taken at once, while the last error is still that of the failed attempt.
            const char* reason = systemReason();
            path[end] = kept;
            return fail(error, "cannot make the folder %s: %s", folder, reason);
        }
        if (madeNow && madeCount < 64)
            made[madeCount++] = end;
        path[end] = kept;
    }
    for (int i = 0; i < madeCount; ++i) {
        path[made[i]] = '\0';
        const bool own = checkFolder(path, error);
        // Restored from folder, which is never altered; at the full length this puts back the
        // terminator.
        path[made[i]] = folder[made[i]];
        if (!own)
            return false;
    }
    return checkFolder(folder, error);
}

namespace {

#if defined(_WIN32)

// CREATE_NEW fails if the name exists, so no other file is overwritten. Any later failure deletes
// the partial file.
bool writeNew(const char* temporary, const void* bytes, std::size_t count, FileError& error) {
    HANDLE file = CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail(error, "cannot create %s: %s", temporary, systemReason());
    const char* p = static_cast<const char*>(bytes);
    bool ok = true;
    for (std::size_t left = count; ok && left > 0;) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5
        // GiB takes three calls.
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : DWORD(left);
        ok = WriteFile(file, p, chunk, &written, nullptr) != 0 && written == chunk;
        p += chunk;
        left -= chunk;
    }
    ok = ok && FlushFileBuffers(file) != 0;
    LARGE_INTEGER size;
    ok = ok && GetFileSizeEx(file, &size) != 0 && std::uint64_t(size.QuadPart) == count;
    // Read before CloseHandle, which may replace the last error. The file is closed before it is
    // deleted because it was opened without sharing.
    const char* reason = ok ? "" : systemReason();
    ok = CloseHandle(file) != 0 && ok;
    if (!ok) {
        DeleteFileA(temporary);
        return fail(error, "cannot write %s: %s (is the disk full?)", temporary, reason);
    }
    return true;
}

bool putInPlace(const char* temporary, const char* file, bool exclusive, bool* created) {
    // Without the replace flag the move fails where file exists; for an exclusive write that is a
    // success with *created false. Write-through makes the call wait until the move is on disk.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (exclusive ? 0 : MOVEFILE_REPLACE_EXISTING);
    *created = MoveFileExA(temporary, file, flags) != 0;
    return *created || (exclusive && GetLastError() == ERROR_ALREADY_EXISTS);
}

void removeFile(const char* file) {
    DeleteFileA(file);
}

#else

// O_EXCL makes open fail if the name exists, and mode 0600 keeps the file to its owner. With count
// 0 the loop is skipped and an empty file results.
bool writeNew(const char* temporary, const void* bytes, std::size_t count, FileError& error) {
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(error, "cannot create %s: %s", temporary, systemReason());
    const char* p = static_cast<const char*>(bytes);
    bool ok = true;
    for (std::size_t left = count; ok && left > 0;) {
        // write may take fewer bytes than asked, so the loop moves on by what was written. An
        // interrupted call is repeated; a result of 0 ends the loop as a failure rather than
        // spinning.
        const ssize_t written = ::write(fd, p, left);
        if (written < 0 && errno == EINTR)
            continue;
        ok = written > 0;
        if (ok) {
            p += written;
            left -= std::size_t(written);
        }
    }
    // The data must be on disk before the file gets its final name, or a crash could leave that
    // name on incomplete contents.
    const bool synced = ok && fsync(fd) == 0;
    struct stat status;
    const bool whole =
        synced && statusOf(fd, &status) == 0 && std::uint64_t(status.st_size) == count;
    const char* reason = !synced ? systemReason() : "the file is short";
    const bool closed = close(fd) == 0;
    if (!whole || !closed) {
        unlink(temporary);
        return fail(error, "cannot write %s: %s (is the disk full?)", temporary,
                    whole ? systemReason() : reason);
    }
    return true;
}

// rename replaces a link at file itself, never what it points to; link
// fails where file exists at all.
bool putInPlace(const char* temporary, const char* file, bool exclusive, bool* created) {
    if (!exclusive) {
        *created = rename(temporary, file) == 0;
        return *created;
    }
    *created = link(temporary, file) == 0;
    const bool ok = *created || errno == EEXIST;
    // After link the file has two names, or only the temporary one if link failed; that one goes
    // either way. errno is kept across unlink because the caller reports it.
    const int saved = errno;
    unlink(temporary);
    errno = saved;
    return ok;
}

void removeFile(const char* file) {
    unlink(file);
}

// The folder part of file, "." where it has none.
void folderOf(const char* file, char (&folder)[kPathBytes]) {
    // Nothing is cut here: writeFileSafely has already fitted a longer name, built from file, into
    // the same size.
    std::snprintf(folder, sizeof folder, "%s", file);
    char* last = nullptr;
    for (char* c = folder; *c != '\0'; ++c)
        if (isSeparator(*c))
            last = c;
    // "f" gives ".", "/f" gives "/" and "/a/f" gives "/a"; the root case keeps its separator, as
    // an empty name would not open.
    if (last == nullptr)
        std::snprintf(folder, sizeof folder, ".");
    else if (last == folder)
        last[1] = '\0';
    else
        *last = '\0';
}

#endif

} // namespace

// The order is fixed: name, write and flush, put in place, then sync the folder. True with
// *created false means that an exclusive write found the file there and left it as it was.
bool writeFileSafely(const FileWrite& write, bool* created, FileError& error) {
    *created = false;
    if (!validTag(write.tag))
        return fail(error, "cannot write %s: %s", write.file, "the tag is not a plain word");
    char digits[17];
    if (!randomDigits(digits))
        return fail(error, "cannot write %s: %s", write.file, "no random name could be had");
    char temporary[kPathBytes];
    // The temporary name extends the target's own path, because rename and link work only within
    // one file system.
    if (std::snprintf(temporary, sizeof temporary, "%s.%s.%s.tmp", write.file, write.tag, digits) >=
        int(sizeof temporary))
        return fail(error, "cannot write %s: %s", write.file, "the name is too long");
    if (!writeNew(temporary, write.bytes, write.count, error))
        return false;
    if (!putInPlace(temporary, write.file, write.exclusive, created)) {
        const char* reason = systemReason();
        removeFile(temporary);
        return fail(error, "cannot write %s: %s", write.file, reason);
    }
#if !defined(_WIN32)
    // The rename itself reaches the disk with the folder's entries.
    char folder[kPathBytes];
    folderOf(write.file, folder);
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failure here is not reported, since the file is already in place under its final name.
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
#endif
    return true;
}

bool removeEntry(const char* folder, const char* name, bool* removed, FileError& error) {
    *removed = false;
    // The name must be a single component: "a/b", "..", "." and an empty name are refused, so the
    // call cannot reach outside folder.
    bool plain = name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
    for (const char* c = name; *c != '\0'; ++c)
        plain = plain && !isSeparator(*c);
    if (!plain)
        return fail(error, "cannot remove %s: %s", name, "not a plain file name");
    char path[kPathBytes];
    if (!joined(path, folder, name))
        return fail(error, "cannot remove %s: %s", name, "the name is too long");
#if defined(_WIN32)
    *removed = DeleteFileA(path) != 0;
    if (*removed || GetLastError() == ERROR_FILE_NOT_FOUND)
        return true;
#else
    *removed = unlink(path) == 0;
    if (*removed || errno == ENOENT)
        return true;
#endif
    return fail(error, "cannot remove %s: %s", path, systemReason());
}

// Neither system call removes a folder that still has entries; that comes back as false with the
// system's reason.
bool removeEmptyFolder(const char* folder, bool* removed, FileError& error) {
#if defined(_WIN32)
    *removed = RemoveDirectoryA(folder) != 0;
    if (*removed || GetLastError() == ERROR_FILE_NOT_FOUND ||
        GetLastError() == ERROR_PATH_NOT_FOUND)
        return true;
#else
    // A link goes itself; what it points to stays.
    struct stat link;
    // rmdir refuses a link, so one is unlinked instead. A missing folder fails the status call,
    // goes to the other branch and ends as ENOENT, a success with *removed false.
    if (statusOf(folder, &link, false) == 0 && S_ISLNK(link.st_mode)) {
        *removed = unlink(folder) == 0;
        if (*removed)
            return true;
    } else {
        *removed = rmdir(folder) == 0;
        if (*removed || errno == ENOENT)
            return true;
    }
#endif
    return fail(error, "cannot remove the folder %s: %s", folder, systemReason());
}

namespace {

// Names are stored one after another, each with its terminator. *length grows even when a name
// does not fit: with capacity 8, "ab" takes 3 and "cdefgh" needs 7 more, so it is not copied and
// *length becomes 10. From then on nothing is copied, so names holds only whole entries.
void addName(const char* name, char* names, std::size_t capacity, std::size_t* length) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return;
    const std::size_t bytes = std::strlen(name) + 1;
    if (*length + bytes <= capacity)
        std::memcpy(names + *length, name, bytes);
    *length += bytes;
}

} // namespace

// Returns true even when the names did not fit, so the caller must compare *length with capacity;
// a call with capacity 0 copies nothing and just measures. The names come in the system's order,
// unsorted.
bool listFolder(const char* folder, char* names, std::size_t capacity, std::size_t* length,
                FileError& error) {
    *length = 0;
#if defined(_WIN32)
    char pattern[kPathBytes];
    if (!joined(pattern, folder, "*"))
        return fail(error, "cannot list the folder %s: %s", folder, "the name is too long");
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA(pattern, &entry);
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND
                   ? true
                   : fail(error, "cannot list the folder %s: %s", folder, systemReason());
    // FindFirstFileA has already filled entry, so it is added before the next one is asked for.
    do
        addName(entry.cFileName, names, capacity, length);
    while (FindNextFileA(search, &entry) != 0);
    FindClose(search);
#else
    DIR* dir = opendir(folder);
    if (dir == nullptr)
        return fail(error, "cannot list the folder %s: %s", folder, systemReason());
    for (const dirent* entry; (entry = readdir(dir)) != nullptr;)
        addName(entry->d_name, names, capacity, length);
    closedir(dir);
#endif
    return true;
}
