#pragma once

#include <QString>

namespace vexil {

// A directory whose contents are reached only beneath it: every name is
// opened relative to the directory's own descriptor, and a symbolic link met
// on the way, or a name that would lead outside, is refused rather than
// followed. Extraction writes through it so that a link planted inside a
// version directory cannot send a file elsewhere.
//
// Names are relative, "/"-separated and already cleaned (no "..", no empty
// components); "" stands for the directory itself. Owns its descriptors;
// one thread at a time. Every failure comes with a reason in words.
class ConfinedDirectory {
public:
    ConfinedDirectory() = default;
    ~ConfinedDirectory();
    ConfinedDirectory(const ConfinedDirectory&) = delete;
    ConfinedDirectory& operator=(const ConfinedDirectory&) = delete;

    // Opens the directory itself (the caller chose its path; links in that
    // path are followed).
    [[nodiscard]] bool open(const QString& path, QString* error);
    // Opens the directory `other` has open, for use on another thread.
    [[nodiscard]] bool openSame(const ConfinedDirectory& other, QString* error);

    // Creates the directory `relative` with every missing level.
    [[nodiscard]] bool makePath(const QString& relative, QString* error);

    // What stands at `relative`, the last component not followed.
    enum class Kind { Missing, Directory, File, Link, Other, Unreadable };
    struct Look {
        Kind kind = Kind::Missing;
        unsigned mode = 0;      // permission bits of a file
        bool writable = false;  // a file this process may write
    };
    Look look(const QString& relative);

    // A file written under a temporary name (".NAME.part-RANDOM") beside its
    // destination and renamed over it by commit(); removed again when it is
    // destroyed uncommitted. Its directory must exist.
    class StagedFile {
    public:
        explicit StagedFile(ConfinedDirectory& directory) : directory_(directory) {}
        ~StagedFile();
        StagedFile(const StagedFile&) = delete;
        StagedFile& operator=(const StagedFile&) = delete;

        [[nodiscard]] bool create(const QString& relative, QString* error);
        // The permission bits the system gave the new file.
        unsigned mode() const { return mode_; }
        [[nodiscard]] bool write(const char* data, qint64 size, QString* error);
        // Sets the permission bits, closes and renames over the destination.
        [[nodiscard]] bool commit(unsigned mode, QString* error);

    private:
        ConfinedDirectory& directory_;
        int directoryFd_ = -1;  // owned by directory_'s cache
        int fd_ = -1;
        QByteArray name_;
        QByteArray temporaryName_;
        unsigned mode_ = 0;
    };

    // Free bytes on the file system that holds the directory, -1 when unknown.
    qint64 freeBytes() const;

private:
    // The descriptor of the directory `relative`, kept for the next call.
    int directoryFd(const QString& relative, QString* error);

    int rootFd_ = -1;
    QString cachedPath_;
    int cachedFd_ = -1;
};

// Words for a failed write or creation: "the disk is full", "permission
// denied", "the file system is read-only", else the system's text.
QString writeFailureReason(int error);

}  // namespace vexil
