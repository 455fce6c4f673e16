// A machine-wide mutex on Linux: an abstract Unix-domain socket bound to the
// mutex name. The name is unique per network namespace, visible across users,
// and the kernel frees it when the holder's socket closes, also on a crash.
#include "platform/instance_mutex.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexil {

InstanceMutex::InstanceMutex(const QString& name) : name_(name) {}

InstanceMutex::~InstanceMutex()
{
    unlock();
}

bool InstanceMutex::tryLock()
{
    if (fd_ >= 0)
        return true;
    const QByteArray name = name_.toUtf8();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace.
    const size_t length = std::min(name.size(), static_cast<int>(sizeof address.sun_path) - 1);
    std::memcpy(address.sun_path + 1, name.constData(), length);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void InstanceMutex::unlock()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace vexil
