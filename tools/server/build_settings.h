#pragma once

#include <QString>

namespace vexil::server {

// The build settings the installer was built with, as the build writes them
// to build_settings.ini ([settings] serverBaseUrl, counterUrl, devPort,
// probeImageMd5, signingConstant). The server must agree with the installer
// on the signing constant and the probe image, so it reads them from there.
struct BuildSettings {
    QString serverBaseUrl;
    QString counterUrl;
    int devPort = 0;
    QString probeImageMd5;  // 32 hexadecimal digits, lower case
    QString signingConstant;
};

// Reads the file. Values are taken exactly as written after the first "=";
// the signing constant may hold any printable character. False with a message
// when the file cannot be read or lacks the signing constant, the probe image
// digest or a valid port.
[[nodiscard]] bool readBuildSettings(const QString& path, BuildSettings* settings, QString* error);

}  // namespace vexil::server
