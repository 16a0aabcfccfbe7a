// The session database's files on disk, looked at before SQLite opens any of
// them: where they are (the directory resolved, the file's own name kept),
// which of them this program must not write through, and a new database file
// made private to its owner.
//
// Never follows a link at the files themselves, and never changes a file
// that exists already (its mode included).
#pragma once

#include <string>

namespace velmaris::stream {

// `path` with its directory resolved (realpath): a log directory reached
// through symbolic links then opens, while the file's own name stays as it
// is, so that a link there is still refused. `path` itself when the directory
// cannot be resolved (it does not exist): opening then says why.
std::string resolved_path(const std::string& path);

// A link found at the database's path or at its `-wal` or `-shm` file: a
// symbolic link, or a file with more than one hard link (planted there, so
// that writing through it would change a file somewhere else too).
struct PlantedLink {
    const char* suffix = nullptr;  // "" (the database), "-wal" or "-shm"; nullptr: none
    bool symbolic = false;         // else a file with more than one hard link
};

// The first such link of the database at `path`, if any (missing files are
// SQLite's to create).
PlantedLink planted_link(const std::string& path);

// Creates the database file at `path`, empty and readable and writable by
// its owner only (0600, whatever the umask), unless a file is there already.
// SQLite gives its -wal and -shm files the database's mode. 0 or an errno.
int create_private(const std::string& path);

}  // namespace velmaris::stream
