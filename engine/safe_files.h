// File operations for the drivers' checkpoint and Slurm folders, safe in a
// folder others can see: every file is created exclusively, never through a
// link, under a temporary name no one can guess, written, checked, synced
// and renamed into place; folders are the user's own; removals take exact
// names. The core knows nothing of the host: each operation returns true, or
// false with the reason in a FileError.
#ifndef MEXDIST_ENGINE_SAFE_FILES_H
#define MEXDIST_ENGINE_SAFE_FILES_H

#include <cstddef>
#include <cstdint>

struct FileError {
    char text[4400] = ""; // room for a path and its reason
};

// Makes folder (0700, with its missing parents) unless it is there, then
// checks it and each parent it made: a directory of the user's own that no
// one else may write to; a link to one only where the link is the user's
// own too.
bool makeOwnFolder(const char* folder, FileError& error);

// Writes bytes into file: a new file named file.<tag>.<16 random hex
// digits>.tmp in the same folder, written, checked, synced and renamed
// onto file. With exclusive, file must not exist yet (it is linked into
// place, never replaced): *created says whether it was.
struct FileWrite {
    const char* file;
    const char* tag; // text for the temporary name: letters, digits, '_' and '-'
    const void* bytes;
    std::size_t count;
    bool exclusive;
};
bool writeFileSafely(const FileWrite& write, bool* created, FileError& error);

// Removes the entry name of folder, by that exact name (a link itself, not
// what it points to); *removed is false where there was none. name holds
// no separator and is not "." or "..".
bool removeEntry(const char* folder, const char* name, bool* removed, FileError& error);

// Removes folder if it is empty (never its contents), or the link folder
// itself (never what it points to); *removed as above.
bool removeEmptyFolder(const char* folder, bool* removed, FileError& error);

// The names in folder ("." and ".." apart), each ended by a 0 byte, into
// names (at most capacity bytes; *length the bytes needed, so a second call
// with that much gets them all).
bool listFolder(const char* folder, char* names, std::size_t capacity, std::size_t* length,
                FileError& error);

#endif
