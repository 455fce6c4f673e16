// Shared libraries on Linux: dlopen with every symbol resolved at load time.
#include "platform/library.h"

#include <QFile>
#include <dlfcn.h>

namespace vexil {

LibraryHandle loadLibrary(const QString& path, QString* error)
{
    void* handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW);
    if (!handle && error)
        *error = QString::fromLocal8Bit(::dlerror());
    return handle;
}

void* findLibrarySymbol(LibraryHandle library, const QString& name)
{
    if (!library)
        return nullptr;
    return ::dlsym(library, name.toUtf8().constData());
}

void unloadLibrary(LibraryHandle library)
{
    if (library)
        ::dlclose(library);
}

}  // namespace vexil
