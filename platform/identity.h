#pragma once

#include <QByteArray>
#include <QString>

namespace vexil {

// "Linux_" + ID + "_" + VERSION_ID of /etc/os-release, else "Linux_" and the
// kernel release. Read once per process.
QString osName();

// The same name made from an os-release text and a kernel release.
QString osNameFrom(const QByteArray& osRelease, const QString& kernelRelease);

QString computerName();

// The USER variable decoded as UTF-8; empty when it is not set.
QString userName();

// The persistent per-user machine id ("MachineUuid" of the Norlake/vexil
// settings), created on first use as a GUID in braces, lower case.
QString machineId();

}  // namespace vexil
