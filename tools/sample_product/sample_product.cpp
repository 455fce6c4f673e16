// The sample product's entry library. The launcher loads it into its own
// process and calls VexilMain with its command-line tail; the function proves
// that it ran there by writing a report and returning a chosen exit code.
//
// Tail (split the way a started program splits its command line: blanks,
// double quotes, backslashes before quotes):
//   --out <path>    write the report to <path> (UTF-8, replacing the file)
//   --exit <code>   the value to return, decimal, may be negative (default 0)
//   --wait <path>   after writing the report, stay (library loaded) until
//                   <path> exists, at most ten minutes; a product that runs
//                   while it is being updated
//   --check-connective  call the installer's checkConnective export and add
//                   its answer to the report
// Other words are ignored; they still show in the report's tail line.
// Without --out the report goes to the file the VEXIL_SAMPLE_REPORT variable
// names, when it is set: the way to see a start by the desktop (a menu entry,
// a link opened by the browser), which passes words of its own.
//
// Report, one "key=value" line each:
//   version=<the version this copy was built for>
//   tail=<the tail exactly as received>
//   rc_str_install=<the installer's text for that key, via getNativeMessage>
//   cwd=<current directory>
//   PATH=<the PATH variable>
//   checkConnective=<0, 1 or -1> (with --check-connective)
// When the installer's exports cannot be found, the rc_str_install line is
// replaced by "error=getNativeMessage not found".
//
// Returns the --exit code; 2 when the tail is malformed or the exports are
// missing; 1 when the report cannot be written.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef VEXIL_SAMPLE_VERSION
#error "VEXIL_SAMPLE_VERSION must be set by the build"
#endif

namespace {

using NativeMessageLen = int32_t (*)(const char16_t*);
using NativeMessage = int32_t (*)(const char16_t*, char16_t*, int32_t);

std::string toUtf8(const std::u16string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The C runtime's rules: 2n backslashes before a quote give n backslashes and
// the quote opens or closes a quoted run; 2n+1 give n and a literal quote;
// backslashes elsewhere are literal.
std::vector<std::u16string> splitCommandLine(const std::u16string& line)
{
    std::vector<std::u16string> words;
    std::u16string word;
    bool inWord = false;
    bool quoted = false;
    for (size_t i = 0; i < line.size();) {
        const char16_t c = line[i];
        if (c == u'\\') {
            size_t count = 0;
            while (i < line.size() && line[i] == u'\\') {
                ++count;
                ++i;
            }
            inWord = true;
            if (i < line.size() && line[i] == u'"') {
                word.append(count / 2, u'\\');
                if (count % 2 == 1) {
                    word += u'"';
                    ++i;
                }
            } else {
                word.append(count, u'\\');
            }
        } else if (c == u'"') {
            inWord = true;
            // Inside quotes, "" is a literal quote.
            if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                word += u'"';
                i += 2;
                continue;
            }
            quoted = !quoted;
            ++i;
        } else if ((c == u' ' || c == u'\t') && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
            ++i;
        } else {
            word += c;
            inWord = true;
            ++i;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

bool parseExitCode(const std::string& text, int32_t* code)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
        return false;
    *code = int32_t(value);
    return true;
}

// The installer's text for a key, through the exports of the executable that
// loaded us. False when the exports are not there.
bool nativeMessage(const std::u16string& key, std::string* text)
{
    const auto length = reinterpret_cast<NativeMessageLen>(dlsym(RTLD_DEFAULT, "getNativeMessageLen"));
    const auto message = reinterpret_cast<NativeMessage>(dlsym(RTLD_DEFAULT, "getNativeMessage"));
    if (!length || !message)
        return false;
    const int32_t size = length(key.c_str());
    if (size < 0)
        return false;
    std::u16string buffer(size_t(size) + 1, u'\0');
    const int32_t copied = message(key.c_str(), &buffer[0], size + 1);
    buffer.resize(size_t(copied >= 0 && copied <= size ? copied : 0));
    *text = toUtf8(buffer);
    return true;
}

std::string currentDirectory()
{
    std::vector<char> buffer(4096);
    while (!getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE)
            return std::string();
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

void waitForFile(const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    struct stat info;
    while (::stat(path.c_str(), &info) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t VexilMain(const char16_t* commandLineTail)
{
    const std::u16string tail = commandLineTail ? commandLineTail : u"";
    const std::vector<std::u16string> words = splitCommandLine(tail);

    std::string outPath;
    std::string waitPath;
    int32_t exitCode = 0;
    bool malformed = false;
    bool checkConnective = false;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == u"--check-connective")
            checkConnective = true;
        if (words[i] == u"--out" || words[i] == u"--exit" || words[i] == u"--wait") {
            if (i + 1 >= words.size()) {
                malformed = true;
                break;
            }
            const std::string value = toUtf8(words[i + 1]);
            if (words[i] == u"--out")
                outPath = value;
            else if (words[i] == u"--wait")
                waitPath = value;
            else if (!parseExitCode(value, &exitCode))
                malformed = true;
            ++i;
        }
    }

    if (outPath.empty()) {
        const char* fromEnvironment = std::getenv("VEXIL_SAMPLE_REPORT");
        outPath = fromEnvironment ? fromEnvironment : "";
    }
    std::string installText;
    const bool haveExports = nativeMessage(u"rc_str_install", &installText);
    if (outPath.empty())
        return malformed || !haveExports ? 2 : exitCode;

    // Written beside its place and renamed there, so that whoever waits for
    // the report never reads half of it.
    const std::string stagingPath = outPath + ".writing";
    std::ofstream out(stagingPath, std::ios::binary | std::ios::trunc);
    out << "version=" << VEXIL_SAMPLE_VERSION << '\n' << "tail=" << toUtf8(tail) << '\n';
    if (haveExports)
        out << "rc_str_install=" << installText << '\n';
    else
        out << "error=getNativeMessage not found\n";
    const char* path = std::getenv("PATH");
    out << "cwd=" << currentDirectory() << '\n' << "PATH=" << (path ? path : "") << '\n';
    if (checkConnective) {
        using CheckConnective = int32_t (*)();
        const auto check = reinterpret_cast<CheckConnective>(dlsym(RTLD_DEFAULT, "checkConnective"));
        if (check)
            out << "checkConnective=" << check() << '\n';
        else
            out << "error=checkConnective not found\n";
    }
    out.close();
    if (!out || std::rename(stagingPath.c_str(), outPath.c_str()) != 0)
        return 1;
    if (!waitPath.empty())
        waitForFile(waitPath);
    return malformed || !haveExports ? 2 : exitCode;
}
