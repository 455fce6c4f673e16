// The update check's answer, as a hostile server may send it: no crash, and
// the destination is empty or a well-formed version that can only ever name
// one directory.
#include "engine/manifest.h"
#include "engine/update_check.h"
#include "fuzz_support.h"

#include <QRegularExpression>

using namespace vexil;
using namespace vexil::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString destination = destinationFromAnswer(bytesOf(data, size));
    if (!destination.isEmpty()) {
        static const QRegularExpression version(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"));
        FUZZ_REQUIRE(version.match(destination).hasMatch(), local(destination));
        FUZZ_REQUIRE(isPlainPathComponent(destination), local(destination));
    }
    return 0;
}
