// Whole-file record lock (fcntl) with which a program makes sure that only one
// instance of it runs. Record locks belong to the process: two FileLock objects
// of one process on the same file both succeed, and closing any descriptor of
// that file in the process releases the lock.
#pragma once

#include <string>

class FileLock {
public:
    // Takes the lock at once; IsLocked tells whether it is held.
    FileLock(const std::string& path, bool wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens the file and tries the write lock once, or with wait up to ten
    // times 100 ms apart. A failed lock leaves the file open until Unlock.
    bool Lock(bool wait);
    // Releases the lock and closes the file.
    void Unlock();
    bool IsLocked() const { return locked_; }

private:
    int fd_ = -1;
    std::string path_;
    bool locked_ = false;
};
