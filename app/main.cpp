#include "app/arguments.h"
#include "app/localization.h"

#include <cstdio>

int main(int argc, char** argv)
{
    vexil::setCommandLine(argc, argv);
    vexil::checkLanguageResources();
    std::fprintf(stderr, "vexil: the run modes are not built yet\n");
    return 1;
}
