// Test helper: proves which arguments a started process received.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    const char* path = std::getenv("ARGV_DUMP_FILE");
    if (!path)
        return 2;
    const char* temp = std::getenv("ARGV_DUMP_TEMP");
    FILE* file = std::fopen(temp ? temp : path, "wb");
    if (!file)
        return 3;
    for (int i = 1; i < argc; ++i)
        std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, file);
    std::fclose(file);
    // Written under a temporary name first, so a reader never sees half of it.
    if (temp)
        std::rename(temp, path);
    return 0;
}
