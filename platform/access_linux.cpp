// Access rights on Linux: POSIX ACL entries for the group "users", in the
// directory's access ACL and in its default ACL, which new files and
// directories below it inherit.
#include "platform/access.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <acl/libacl.h>
#include <grp.h>
#include <memory>
#include <sys/acl.h>
#include <vector>

namespace vexil {

namespace {

struct AclDeleter {
    void operator()(void* acl) const { acl_free(acl); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclDeleter>;

bool usersGroupId(gid_t* gid)
{
    std::vector<char> buffer(16384);
    struct group entry;
    struct group* found = nullptr;
    if (getgrnam_r("users", &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    *gid = found->gr_gid;
    return true;
}

// Gives the group rwx in the ACL, replacing an entry it already has.
bool setGroupEntry(acl_t* acl, gid_t gid)
{
    acl_entry_t entry = nullptr;
    bool found = false;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(*acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_GROUP)
            continue;
        auto* qualifier = static_cast<gid_t*>(acl_get_qualifier(entry));
        found = qualifier && *qualifier == gid;
        acl_free(qualifier);
        if (found)
            break;
    }
    if (!found) {
        if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, ACL_GROUP) != 0
            || acl_set_qualifier(entry, &gid) != 0)
            return false;
    }
    acl_permset_t permissions;
    if (acl_get_permset(entry, &permissions) != 0 || acl_clear_perms(permissions) != 0
        || acl_add_perm(permissions, ACL_READ | ACL_WRITE | ACL_EXECUTE) != 0
        || acl_set_permset(entry, permissions) != 0)
        return false;
    return acl_calc_mask(acl) == 0 && acl_valid(*acl) == 0;
}

bool isEmptyAcl(acl_t acl)
{
    acl_entry_t entry;
    return acl_get_entry(acl, ACL_FIRST_ENTRY, &entry) != 1;
}

}  // namespace

bool grantUsersFullAccess(const QString& directory)
{
    gid_t gid;
    if (!usersGroupId(&gid))
        return false;
    const QByteArray path = QFile::encodeName(QFileInfo(directory).absoluteFilePath());

    AclPtr access(acl_get_file(path.constData(), ACL_TYPE_ACCESS));
    if (!access)
        return false;
    acl_t accessAcl = access.release();
    const bool accessSet = setGroupEntry(&accessAcl, gid);
    access.reset(accessAcl);
    if (!accessSet || acl_set_file(path.constData(), ACL_TYPE_ACCESS, accessAcl) != 0)
        return false;

    // A directory without a default ACL starts from its access ACL, so that
    // owner, group and others keep what they have today.
    AclPtr inherited(acl_get_file(path.constData(), ACL_TYPE_DEFAULT));
    if (!inherited || isEmptyAcl(inherited.get()))
        inherited.reset(acl_dup(accessAcl));
    if (!inherited)
        return false;
    acl_t defaultAcl = inherited.release();
    const bool defaultSet = setGroupEntry(&defaultAcl, gid);
    inherited.reset(defaultAcl);
    return defaultSet && acl_set_file(path.constData(), ACL_TYPE_DEFAULT, defaultAcl) == 0;
}

bool createDirectoryWithAccess(const QString& directory)
{
    const QString target = QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
    if (QFileInfo(target).isDir())
        return true;

    // The topmost missing level: cut at the last "/" while the parent is missing.
    QString topmost = target;
    while (true) {
        const int slash = topmost.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            return false;
        const QString parent = slash == 0 ? QStringLiteral("/") : topmost.left(slash);
        if (QFileInfo(parent).isDir())
            break;
        if (QFileInfo::exists(parent) || parent == QLatin1String("/"))
            return false;  // a file stands where a directory must go
        topmost = parent;
    }

    if (!QDir().mkdir(topmost))
        return false;
    if (grantUsersFullAccess(topmost) && QDir().mkpath(target))
        return true;
    QDir().rmdir(topmost);  // only succeeds while it is still empty
    return false;
}

}  // namespace vexil
