// Linux means: the first of zenity, kdialog, xmessage and notify-send found on
// PATH, started with the text as one argument (no shell) and waited for;
// without any of them, a plain window drawn through libX11 loaded at run time
// (part of every X desktop), with the X server's default font.
#include "platform/start_notice.h"

#include "platform/launch_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sstream>
#include <type_traits>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vexil {

namespace {

// Walks PATH entry by entry and gives the first executable file named program that is not a
// directory, or an empty string when none matches. Empty and relative entries are skipped, so the
// current directory is never searched.
std::string findOnPath(const std::string& program)
{
    std::istringstream folders(environmentValue("PATH"));
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty() || folder.front() != '/')
            continue;
        const std::string path = folder + "/" + program;
        if (::access(path.c_str(), X_OK) == 0 && !isDirectory(path))
            return path;
    }
    return std::string();
}

// Runs the program and waits for it; true when it ran and ended with 0.
bool runAndWait(const std::vector<std::string>& arguments)
{
    // Built before fork so that the child only calls open, dup2, execv and _exit. The pointers
    // stay valid because the caller holds arguments until the wait ends.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // What a helper says about itself (no display, no D-Bus) is noise here.
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devNull >= 0)
            ::dup2(devNull, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // Restarts after a signal interrupts it; any other waitpid failure counts as not shown.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    // Any other ending makes the caller try the next helper: a nonzero exit, including 127 when
    // execv failed, or death by a signal.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool showWithHelper(const std::string& text)
{
    struct Helper {
        const char* program;
        std::vector<std::string> arguments;
    };
    // Tried in this order. The text is always one argument of its own, so it needs no quoting.
    const Helper helpers[] = {
        {"zenity", {"--error", "--no-wrap", "--title=vexil", "--text", text}},
        {"kdialog", {"--title", "vexil", "--error", text}},
        {"xmessage", {"-center", "-title", "vexil", "-buttons", "OK:0", text}},
        {"notify-send", {"--urgency=critical", "--app-name=vexil", "vexil", text}},
    };
    for (const Helper& helper : helpers) {
        const std::string path = findOnPath(helper.program);
        if (path.empty())
            continue;
        std::vector<std::string> arguments{path};
        arguments.insert(arguments.end(), helper.arguments.begin(), helper.arguments.end());
        if (runAndWait(arguments))
            return true;
    }
    return false;
}

// The few Xlib calls a message window needs, looked up at run time so that
// the launcher does not depend on the library.
struct Xlib {
    void* (*openDisplay)(const char*);
    int (*closeDisplay)(void*);
    int (*defaultScreen)(void*);
    unsigned long (*rootWindow)(void*, int);
    unsigned long (*blackPixel)(void*, int);
    unsigned long (*whitePixel)(void*, int);
    unsigned long (*createSimpleWindow)(void*, unsigned long, int, int, unsigned, unsigned, unsigned, unsigned long,
                                        unsigned long);
    int (*storeName)(void*, unsigned long, const char*);
    int (*selectInput)(void*, unsigned long, long);
    int (*mapWindow)(void*, unsigned long);
    int (*nextEvent)(void*, void*);
    void* (*defaultGC)(void*, int);
    int (*drawString)(void*, unsigned long, void*, int, int, const char*, int);
    unsigned long (*internAtom)(void*, const char*, int);
    int (*setWMProtocols)(void*, unsigned long, unsigned long*, int);

    // Looks up every symbol even after one is missing; complete stays true only when all fifteen
    // were found.
    bool load(void* library)
    {
        bool complete = true;
        auto get = [&](auto& function, const char* name) {
            // The cast takes the member's own declared type, so each pointer keeps its signature.
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
            complete = complete && function != nullptr;
        };
        get(openDisplay, "XOpenDisplay");
        get(closeDisplay, "XCloseDisplay");
        get(defaultScreen, "XDefaultScreen");
        get(rootWindow, "XRootWindow");
        get(blackPixel, "XBlackPixel");
        get(whitePixel, "XWhitePixel");
        get(createSimpleWindow, "XCreateSimpleWindow");
        get(storeName, "XStoreName");
        get(selectInput, "XSelectInput");
        get(mapWindow, "XMapWindow");
        get(nextEvent, "XNextEvent");
        get(defaultGC, "XDefaultGC");
        get(drawString, "XDrawString");
        get(internAtom, "XInternAtom");
        get(setWMProtocols, "XSetWMProtocols");
        return complete;
    }
};

// Lines of at most `width` characters, broken at blanks where possible.
std::vector<std::string> wrapLines(const std::string& text, size_t width)
{
    std::vector<std::string> lines;
    std::istringstream paragraphs(text);
    std::string paragraph;
    while (std::getline(paragraphs, paragraph)) {
        while (paragraph.size() > width) {
            size_t cut = paragraph.rfind(' ', width);
            if (cut == std::string::npos || cut == 0)
                cut = width;
            lines.push_back(paragraph.substr(0, cut));
            paragraph.erase(0, paragraph[cut] == ' ' ? cut + 1 : cut);
        }
        lines.push_back(paragraph);
    }
    return lines;
}

bool showWithXlib(const std::string& text)
{
    // RTLD_LOCAL keeps the X symbols out of the global namespace. Returns false when the library
    // or any symbol is missing, or when no display can be opened (a null name means DISPLAY).
    void* library = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    Xlib x{};
    if (!library || !x.load(library))
        return false;
    void* display = x.openDisplay(nullptr);
    if (!display)
        return false;
    // The X event types and masks of X.h.
    constexpr int kKeyPress = 2, kButtonPress = 4, kExpose = 12, kClientMessage = 33;
    constexpr long kMasks = (1L << 0) | (1L << 2) | (1L << 15);
    // Example: 5 lines, the widest 40 characters, give a window of 40*6+2*20 = 280 by 5*15+2*20 =
    // 115 pixels.
    constexpr int kCharWidth = 6, kLineHeight = 15, kMargin = 20;
    // The "\n\n" puts a blank line between the message and the hint.
    const std::vector<std::string> lines = wrapLines(text + "\n\n(click or press a key to close)", 80);
    size_t widest = 0;
    for (const std::string& line : lines)
        widest = std::max(widest, line.size());
    const int screen = x.defaultScreen(display);
    const unsigned long window = x.createSimpleWindow(
        display, x.rootWindow(display, screen), 100, 100, unsigned(widest * kCharWidth + 2 * kMargin),
        unsigned(lines.size() * kLineHeight + 2 * kMargin), 1, x.blackPixel(display, screen),
        x.whitePixel(display, screen));
    x.storeName(display, window, "vexil");
    // With WM_DELETE_WINDOW registered, the title bar's close button arrives as a ClientMessage
    // rather than ending the connection. That ends the loop like a key or a click.
    unsigned long closeAtom = x.internAtom(display, "WM_DELETE_WINDOW", 0);
    x.setWMProtocols(display, window, &closeAtom, 1);
    x.selectInput(display, window, kMasks);
    x.mapWindow(display, window);
    // The event type is the first int of the event, read with memcpy.
    long event[24];  // the size of XEvent
    for (;;) {
        x.nextEvent(display, event);
        int type = 0;
        std::memcpy(&type, event, sizeof type);
        if (type == kKeyPress || type == kButtonPress || type == kClientMessage)
            break;
        // Redrawn on every Expose. Line i's baseline is at 20 + (i+1)*15 - 3, so the first line
        // sits at y = 32.
        if (type == kExpose) {
            for (size_t i = 0; i < lines.size(); ++i)
                x.drawString(display, window, x.defaultGC(display, screen), kMargin,
                             kMargin + int(i + 1) * kLineHeight - 3, lines[i].c_str(), int(lines[i].size()));
        }
    }
    x.closeDisplay(display);
    return true;
}

}  // namespace

bool terminalAttached()
{
    // Standard error is checked because that is where the failure text goes.
    return ::isatty(STDERR_FILENO) == 1;
}

void showStartFailure(const std::string& text)
{
    // Written and flushed first, so the text is there even when no window can be shown.
    std::fprintf(stderr, "vexil: %s\n", text.c_str());
    std::fflush(stderr);
    if (terminalAttached())
        return;
    // Either variable is enough: a helper may work under Wayland alone. When DISPLAY is unset, the
    // Xlib fallback finds no display and returns false.
    if (environmentValue("DISPLAY").empty() && environmentValue("WAYLAND_DISPLAY").empty())
        return;
    if (!showWithHelper(text))
        showWithXlib(text);
}

}  // namespace vexil
