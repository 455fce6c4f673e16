// The distributions keep one PEM file of every trusted authority, each at its
// own place; a TLS library built elsewhere (the portable build carries its
// own) knows only its builder's. Looking for all of them keeps verification
// working on every desktop the program supports.
#include "platform/ca_bundle.h"

#include <sys/stat.h>

namespace vexil {

const std::vector<std::string>& caBundleCandidates()
{
    static const std::vector<std::string> candidates = {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch (compatibility link)
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL (the extracted file itself)
        "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
        "/etc/ca-certificates/extracted/tls-ca-bundle.pem",   // Arch
        "/etc/ssl/cert.pem",                                  // Alpine, Arch (link)
    };
    return candidates;
}

std::string systemCaBundle()
{
    for (const std::string& path : caBundleCandidates()) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            return path;
    }
    return std::string();
}

}  // namespace vexil
