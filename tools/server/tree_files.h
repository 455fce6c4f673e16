#pragma once

#include <QString>

namespace vexil::server {

enum class TreeLookup {
    Found,     // `file` names a regular file inside the tree
    NotFound,  // nothing (or a folder) there
    Refused,   // the path would leave the tree, or names a hidden entry
};

// Maps a decoded request path onto the served tree. `treeRoot` must be
// canonical. Segments "..", "." and names beginning with "." are refused (the
// publisher's lock and staging folders are hidden), and so is any file whose
// real path, links resolved, lies outside the tree.
TreeLookup lookUpTreeFile(const QString& treeRoot, const QString& requestPath, QString* file);

}  // namespace vexil::server
