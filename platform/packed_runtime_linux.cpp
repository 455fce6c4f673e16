// Linux means: zstd's streaming decoder over the archive's bytes, a reader for
// the plain ustar members the release script writes, mkdtemp + rename(2) for
// the atomic move into place, flock(2) on a lock file so that one process
// unpacks while the others wait, nftw(3) to remove a damaged folder, and
// dlopen by absolute path in the listed order.
#include "platform/packed_runtime.h"

#include "platform/launch_files.h"
#include "platform/launch_library.h"

#include <zstd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <memory>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexil {

namespace {

// Tar headers are one block, and each member's data is padded up to a whole number of blocks.
constexpr size_t kBlock = 512;
const char kListName[] = "runtime.list";

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Rejects absolute names, empty components ("a//b"), "." and ".."; getline yields no empty part
// for a trailing slash, so that case is checked separately at the end.
bool safeRelativeName(const std::string& name)
{
    if (name.empty() || name.front() == '/')
        return false;
    std::istringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty() || part == "." || part == "..")
            return false;
    }
    return name.back() != '/';
}

// Owns one descriptor and closes it on reset or destruction; copies are deleted so it cannot be
// closed twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Every directory of `path` that is missing, made readable by its owner only.
bool makeDirectories(const std::string& path)
{
    // Starts after the leading '/' so the root itself is never made; for "/home/u/.cache" it tries
    // "/home", "/home/u", then the whole path; EEXIST is accepted, so the final check confirms the
    // path really is a directory.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return isDirectory(path);
    }
}

bool removeTree(const std::string& path)
{
    // FTW_DEPTH visits contents before their directory so rmdir finds it empty; FTW_PHYS removes
    // symbolic links themselves instead of following them; a path that is already gone counts as
    // removed.
    return ::nftw(
               path.c_str(),
               [](const char* entry, const struct stat*, int type, FTW*) {
                   return type == FTW_DP ? ::rmdir(entry) : ::unlink(entry);
               },
               16, FTW_DEPTH | FTW_PHYS) == 0 ||
           errno == ENOENT;
}

// The tar members, written under `root` as they are decoded.
class TarWriter {
public:
    explicit TarWriter(std::string root) : root_(std::move(root)) {}

    // The decoder's chunks can split anywhere, so this is a state machine: header bytes gather
    // until a block is complete, then the member's data is written, then its padding is skipped.
    bool feed(const char* data, size_t size)
    {
        while (size > 0 && error_.empty()) {
            if (remaining_ > 0) {
                const size_t take = size < remaining_ ? size : size_t(remaining_);
                if (file_.get() >= 0 && !writeAll(file_.get(), data, take))
                    error_ = systemError("writing " + name_);
                data += take;
                size -= take;
                remaining_ -= take;
                // With no padding the member ends here; otherwise the file is closed once its
                // padding has passed.
                if (remaining_ == 0 && padding_ == 0)
                    file_.reset();
                continue;
            }
            if (padding_ > 0) {
                const size_t take = size < padding_ ? size : padding_;
                data += take;
                size -= take;
                padding_ -= take;
                if (padding_ == 0)
                    file_.reset();
                continue;
            }
            // Bytes are only taken up to the end of the current 512-byte header.
            const size_t take = std::min(size, kBlock - header_.size());
            header_.append(data, take);
            data += take;
            size -= take;
            if (header_.size() == kBlock) {
                startMember();
                header_.clear();
            }
        }
        return error_.empty();
    }

    bool finish(std::string* error)
    {
        // The archive is whole only when the zero end blocks were seen and no member's data was
        // cut short.
        if (error_.empty() && (!ended_ || remaining_ > 0))
            error_ = "the runtime archive ends early";
        *error = error_;
        return error_.empty();
    }

private:
    // Stops at the first non-octal character (space or NUL terminator), e.g. "0001750\0" gives
    // 1000.
    static unsigned long long octal(const char* field, size_t width)
    {
        unsigned long long value = 0;
        for (size_t i = 0; i < width && field[i] >= '0' && field[i] <= '7'; ++i)
            value = value * 8 + unsigned(field[i] - '0');
        return value;
    }

    void startMember()
    {
        const char* h = header_.data();
        if (ended_)
            return;
        // An all-zero block marks the end; later blocks are then ignored.
        if (header_.find_first_not_of('\0') == std::string::npos) {
            ended_ = true;  // the end blocks
            return;
        }
        unsigned long long sum = 0;
        // The ustar checksum sums every header byte with its own 8-byte field counted as spaces,
        // and must equal the octal value stored there.
        for (size_t i = 0; i < kBlock; ++i)
            sum += (i >= 148 && i < 156) ? unsigned(' ') : static_cast<unsigned char>(h[i]);
        if (std::memcmp(h + 257, "ustar", 5) != 0 || sum != octal(h + 148, 8)) {
            error_ = "the runtime archive is damaged";
            return;
        }
        // The ustar prefix field (155 bytes) joins the 100-byte name; strnlen allows fields that
        // fill their full width with no NUL.
        const std::string prefix(h + 345, strnlen(h + 345, 155));
        name_ = std::string(h, strnlen(h, 100));
        if (!prefix.empty())
            name_ = prefix + "/" + name_;
        // Directory members carry a trailing slash, removed here before the name is checked.
        while (!name_.empty() && name_.back() == '/')
            name_.pop_back();
        if (!safeRelativeName(name_)) {
            error_ = "the runtime archive names an unsafe path: " + name_;
            return;
        }
        const char type = h[156];
        const std::string path = root_ + "/" + name_;
        remaining_ = octal(h + 124, 12);
        // Size 1000 gives 1000 % 512 = 488 and padding 24; a size of 1024 gives 0.
        padding_ = size_t((kBlock - remaining_ % kBlock) % kBlock);
        if (type == '5') {
            if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
                error_ = systemError("making " + name_);
        } else if (type == '0' || type == '\0') {
            // The owner-execute bit of the stored mode decides between 0700 and 0600; O_EXCL and
            // O_NOFOLLOW make the open fail on any existing file or link at that path.
            const mode_t mode = (octal(h + 100, 8) & 0100) ? 0700 : 0600;
            file_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (file_.get() < 0)
                error_ = systemError("writing " + name_);
        } else {
            // Links and special files are refused, so only regular files and directories are
            // created.
            error_ = "the runtime archive holds a member that is not a file: " + name_;
        }
    }

    std::string root_;
    std::string header_;
    std::string name_;
    std::string error_;
    FileDescriptor file_;
    unsigned long long remaining_ = 0;
    size_t padding_ = 0;
    bool ended_ = false;
};

// Decodes the zstd stream into one reused output buffer and hands each decoded chunk straight to
// the tar writer, so the whole archive is never held in memory.
bool unpackArchive(const unsigned char* begin, const unsigned char* end, const std::string& root, std::string* error)
{
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!context) {
        *error = "out of memory for the runtime decoder";
        return false;
    }
    TarWriter writer(root);
    std::unique_ptr<char[]> buffer(new char[ZSTD_DStreamOutSize()]);
    ZSTD_inBuffer input{begin, size_t(end - begin), 0};
    size_t result = 1;
    // result starts at 1 so the loop runs at least once; it continues while input is left or the
    // decoder reports an unfinished frame.
    while (input.pos < input.size || result != 0) {
        ZSTD_outBuffer output{buffer.get(), ZSTD_DStreamOutSize(), 0};
        const size_t before = input.pos;
        result = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(result)) {
            *error = std::string("the runtime archive is damaged: ") + ZSTD_getErrorName(result);
            return false;
        }
        // On a writer error the loop stops, and finish reports that error.
        if (!writer.feed(buffer.get(), output.pos))
            break;
        // No input consumed and no output produced while the frame is unfinished means the
        // compressed data is truncated.
        if (output.pos == 0 && input.pos == before && result != 0) {
            *error = "the runtime archive ends early";
            return false;
        }
    }
    return writer.finish(error);
}

bool readList(const std::string& folder, std::vector<RuntimeFile>* files, std::string* error)
{
    std::string text;
    bool missing = false;
    if (!readWholeFile(folder + "/" + kListName, &text, &missing)) {
        *error = std::string(kListName) + (missing ? " is missing" : " cannot be read");
        return false;
    }
    return parseRuntimeList(text, files, error);
}

// The folder and every listed file are there, ours, and of the listed sizes.
bool folderIntact(const std::string& folder, std::string* error)
{
    struct stat info;
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = folder + " is missing";
        return false;
    }
    if (info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        *error = folder + " is not the user's own";
        return false;
    }
    std::vector<RuntimeFile> files;
    if (!readList(folder, &files, error))
        return false;
    for (const RuntimeFile& file : files) {
        const std::string path = folder + "/" + file.name;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
            (unsigned long long)info.st_size != file.size) {
            *error = path + " is missing or damaged";
            return false;
        }
    }
    return true;
}

// Folders left by a process that died while unpacking or removing; only
// called with the lock held, when no other process is at that work.
void removeLeftovers(const std::string& cacheRoot)
{
    // Names are gathered first and removed afterwards, so the directory is not changed while
    // readdir walks it.
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(cacheRoot.c_str()), ::closedir);
    if (!directory)
        return;
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string name = entry->d_name;
        // These prefixes are the mkdtemp templates preparePackedRuntime uses for unpacking and for
        // moving a damaged folder aside.
        if (name.rfind(".runtime-", 0) == 0 || name.rfind(".removed-", 0) == 0)
            leftovers.push_back(cacheRoot + "/" + name);
    }
    for (const std::string& leftover : leftovers)
        removeTree(leftover);
}

}  // namespace

bool parseRuntimeList(const std::string& text, std::vector<RuntimeFile>* files, std::string* error)
{
    files->clear();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        std::istringstream fields(line);
        std::string kind, size, name, rest;
        // Each line must hold exactly three fields: kind, size and name, e.g. "lib 1048576
        // lib/libQt5Core.so.5" becomes {true, 1048576, "lib/libQt5Core.so.5"}.
        fields >> kind >> size >> name;
        if ((kind != "lib" && kind != "file") || size.empty() ||
            size.find_first_not_of("0123456789") != std::string::npos || !safeRelativeName(name) ||
            (fields >> rest)) {
            *error = std::string(kListName) + " is not well formed: " + line;
            return false;
        }
        // strtoull saturates a size too large for 64 bits at ULLONG_MAX, which no file's size will
        // then match.
        files->push_back({kind == "lib", std::strtoull(size.c_str(), nullptr, 10), name});
    }
    if (files->empty()) {
        *error = std::string(kListName) + " lists nothing";
        return false;
    }
    return true;
}

std::string runtimeCacheRoot()
{
    std::string base = environmentValue("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is ignored; with HOME=/home/u the result is
    // "/home/u/.cache/Norlake/vexil".
    if (base.empty() || base.front() != '/') {
        const std::string home = environmentValue("HOME");
        if (home.empty() || home.front() != '/')
            return std::string();
        base = home + "/.cache";
    }
    return base + "/Norlake/vexil";
}

bool preparePackedRuntime(const unsigned char* begin, const unsigned char* end, const std::string& digest,
                          const std::string& cacheRoot, bool redo, std::string* folder, std::string* error)
{
    if (cacheRoot.empty() || cacheRoot.front() != '/') {
        *error = "no cache folder for the runtime (HOME is not set)";
        return false;
    }
    *folder = cacheRoot + "/runtime-" + digest;
    std::string damage;
    // The first check runs without the lock so that the common case, an intact folder, costs no
    // locking; the damage reason is not reported.
    if (!redo && folderIntact(*folder, &damage))
        return true;
    if (!makeDirectories(cacheRoot)) {
        *error = systemError("making " + cacheRoot);
        return false;
    }
    const std::string lockPath = cacheRoot + "/runtime.lock";
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0) {
        *error = systemError("opening " + lockPath);
        return false;
    }
    // flock blocks until the other process is done; the lock is released when `lock` closes the
    // descriptor on return.
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            *error = systemError("locking " + lockPath);
            return false;
        }
    }
    // Another process may have unpacked it while this one waited.
    if (!redo && folderIntact(*folder, &damage))
        return true;
    // Leftovers can be removed only here, with the lock held, because no other process can still
    // be writing them.
    removeLeftovers(cacheRoot);

    struct stat info;
    if (::lstat(folder->c_str(), &info) == 0) {
        // The damaged folder is renamed into a fresh ".removed-" folder first, so the runtime name
        // is freed in one step; if removal is interrupted, the leftover is cleared on a later run.
        std::string aside = cacheRoot + "/.removed-XXXXXX";
        if (!::mkdtemp(&aside[0]) || ::rename(folder->c_str(), (aside + "/runtime").c_str()) != 0 ||
            !removeTree(aside)) {
            *error = systemError("removing the damaged " + *folder);
            return false;
        }
    }
    // mkdtemp creates the folder with mode 0700, which passes folderIntact's ownership and
    // permission check.
    std::string temporary = cacheRoot + "/.runtime-XXXXXX";
    if (!::mkdtemp(&temporary[0])) {
        *error = systemError("making a folder in " + cacheRoot);
        return false;
    }
    std::string unpackError;
    // The unpacked copy must pass the same intact check before the rename makes it visible;
    // unpackError stays empty only when the rename itself failed, so errno then describes the
    // rename.
    if (!unpackArchive(begin, end, temporary, &unpackError) || !folderIntact(temporary, &unpackError) ||
        ::rename(temporary.c_str(), folder->c_str()) != 0) {
        *error = unpackError.empty() ? systemError("moving the runtime into " + *folder) : unpackError;
        removeTree(temporary);
        return false;
    }
    return true;
}

// Only "lib" entries are loaded, in list order, so each library finds the ones it needs already
// loaded; "file" entries are skipped, and libraries loaded before a failure stay loaded.
bool loadPackedRuntime(const std::string& folder, std::string* error)
{
    std::vector<RuntimeFile> files;
    if (!readList(folder, &files, error))
        return false;
    for (const RuntimeFile& file : files) {
        if (file.library && !openLaunchLibrary(folder + "/" + file.name, error))
            return false;
    }
    return true;
}

}  // namespace vexil
