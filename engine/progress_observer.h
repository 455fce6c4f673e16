#pragma once

#include <QString>

namespace vexil {

// The phase of the work a report belongs to. Receivers may ignore it; it is
// part of every report all the same.
enum class ProgressStage : int {
    Connectivity = 0,
    Preparation = 1,
    Download = 2,
    Installation = 3,
    Removal = 4,
};

// Codes of failure reports; 0 is progress.
constexpr int kProgressCode = 0;
constexpr int kFailureCode = -1;          // network, version, manifest, package
constexpr int kManifestUnusableCode = -2; // manifest received but not usable
constexpr int kDirectoryFailureCode = -3; // installation directory cannot be created
constexpr int kAlreadyInstalledCode = -100;

// Where the install engine and its helper threads send their progress and
// failure reports. Implementations must accept calls from any thread; the
// engine never calls report concurrently for one download pass (the pass's
// lock serialises its two threads). This base does nothing with a report.
class ProgressObserver {
public:
    virtual ~ProgressObserver() = default;

    // code 0 is progress, any other value a failure; message is already
    // localized; fraction lies between 0 and 1.
    virtual void report(ProgressStage stage, int code, const QString& message, float fraction);
};

}  // namespace vexil

namespace vexil {

// A process-wide observer that drops every report: what the engine uses when
// its caller gives none. Thread-safe (it has no state).
ProgressObserver* silentObserver();

// observer itself, or silentObserver() for null.
inline ProgressObserver* observerOrSilent(ProgressObserver* observer)
{
    return observer ? observer : silentObserver();
}

}  // namespace vexil
