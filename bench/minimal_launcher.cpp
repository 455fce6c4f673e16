// The smallest launcher there can be, for comparison with vexil's: it loads a
// product's entry library and calls its entry function with the command-line
// tail, and does nothing else.
//
//   minimal_launcher <library> <function> [tail words...]
//
// The installer's text exports are provided with a fixed answer so that the
// entry function runs the same path it runs under vexil. Built three times:
// bare, linked to Qt Core, and linked to Qt Widgets and Gui, so the difference
// shows what loading those libraries costs a process that never uses them.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char16_t kText[] = u"Install";

std::u16string widen(const char* text)
{
    std::u16string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        out += char16_t(*p);  // the benchmark passes ASCII words only
    return out;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t getNativeMessageLen(const char16_t*)
{
    return int32_t(sizeof kText / sizeof *kText - 1);
}

extern "C" __attribute__((visibility("default"))) int32_t getNativeMessage(const char16_t*, char16_t* buffer,
                                                                         int32_t capacity)
{
    const int32_t length = getNativeMessageLen(nullptr);
    if (buffer == nullptr || capacity <= length)
        return -1;
    std::memcpy(buffer, kText, sizeof kText);
    return length;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: minimal_launcher <library> <function> [tail words...]\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW);
    if (library == nullptr) {
        std::fprintf(stderr, "minimal_launcher: %s\n", dlerror());
        return 1;
    }
    using Entry = int32_t (*)(const char16_t*);
    auto entry = reinterpret_cast<Entry>(dlsym(library, argv[2]));
    if (entry == nullptr) {
        std::fprintf(stderr, "minimal_launcher: no function %s\n", argv[2]);
        return 1;
    }
    std::u16string tail;
    for (int i = 3; i < argc; ++i) {
        if (i > 3)
            tail += u' ';
        tail += widen(argv[i]);
    }
    return entry(tail.c_str());
}
