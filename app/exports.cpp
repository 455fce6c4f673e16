// The functions the installed product, running inside this process, finds
// with dlsym(RTLD_DEFAULT, ...). They are compiled into the executable itself
// so that they always stand in its dynamic symbol table.
#include "app/localization.h"
#include "net/connectivity.h"

#include <cstdint>

extern "C" {

__attribute__((visibility("default"))) int32_t checkConnective()
{
    return vexil::checkConnective();
}

__attribute__((visibility("default"))) int32_t getNativeMessageLen(const char16_t* key)
{
    return vexil::nativeMessageLength(key);
}

__attribute__((visibility("default"))) int32_t getNativeMessage(const char16_t* key, char16_t* buffer,
                                                                int32_t capacity)
{
    return vexil::copyNativeMessage(key, buffer, capacity);
}

}  // extern "C"
