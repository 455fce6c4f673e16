// The functions the installed product, running inside this process, finds
// with dlsym(RTLD_DEFAULT, ...). They are compiled into the executable itself
// (and listed in its dynamic symbol table by exports.list). Texts come from
// the launcher's own tables when it can settle the language; everything else
// loads the installer library on first use.
#include "launcher/installer_library.h"
#include "launcher/quick_messages.h"

#include <algorithm>
#include <cstdint>

extern "C" {

__attribute__((visibility("default"))) int32_t checkConnective()
{
    const VexilInstallerInterface* installer = vexil::installerLibrary();
    return installer ? installer->checkConnective() : -1;
}

__attribute__((visibility("default"))) int32_t getNativeMessageLen(const char16_t* key)
{
    if (!key)
        return 0;
    std::u16string_view text;
    if (vexil::quickMessage(key, &text))
        return int32_t(text.size());
    const VexilInstallerInterface* installer = vexil::installerLibrary();
    return installer ? installer->nativeMessageLength(key) : int32_t(std::u16string_view(key).size());
}

__attribute__((visibility("default"))) int32_t getNativeMessage(const char16_t* key, char16_t* buffer,
                                                                int32_t capacity)
{
    if (!key)
        return 0;
    std::u16string_view text;
    if (!vexil::quickMessage(key, &text)) {
        if (const VexilInstallerInterface* installer = vexil::installerLibrary())
            return installer->copyNativeMessage(key, buffer, capacity);
        text = key;  // the key itself, as for a key the table lacks
    }
    const int32_t length = int32_t(text.size());
    // A buffer too small for the text and its NUL gets nothing written.
    if (buffer && capacity >= length + 1) {
        std::copy(text.begin(), text.end(), buffer);
        buffer[length] = u'\0';
    }
    return length;
}

}  // extern "C"
