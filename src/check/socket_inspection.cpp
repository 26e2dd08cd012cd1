/*
 * Explains from the file system alone why a Unix socket path cannot be used, without connecting.
 * The checks go from the outside in, and the first that fails gives the finding: reaching the
 * path, its type, then the permission to write.
 */
#include "check/socket_inspection.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellorin::check {

namespace {

const std::string socketRemedy = "MYSQL_SOCKET sets the path (the server's `socket` setting, e.g. /run/mysqld/mysqld.sock)";

}  // namespace

std::string currentUser() {
  const uid_t uid = geteuid();
  const passwd* entry = getpwuid(uid);
  // A uid without a passwd entry is shown as "?" with its number.
  return (entry != nullptr ? std::string(entry->pw_name) : std::string("?")) + " (uid " + std::to_string(uid) + ")";
}

std::optional<Finding> inspectSocketPath(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    // Saved at once, since the calls that build the texts below may overwrite errno.
    const int error = errno;
    // stat needs no permission on the file itself, so EACCES points to a directory before it.
    if (error == EACCES) {
      return Finding{"permission denied on the socket's directory",
                     "a directory on the way to " + path + " does not let " + currentUser() + " search it",
                     "let this user through the directory (e.g. add it to the directory's group; "
                     "on Debian /run/mysqld belongs to mysql)"};
    }
    return Finding{"no socket at " + path,
                   "no socket at " + path + " (" + std::strerror(error) +
                       "): the server is not running, or it listens on another path",
                   socketRemedy};
  }
  if (!S_ISSOCK(status.st_mode)) {
    return Finding{path + " is not a socket", path + " exists but is not a Unix socket", socketRemedy};
  }
  // Failures of access other than EACCES give no finding.
  if (access(path.c_str(), W_OK) != 0 && errno == EACCES) {
    return Finding{"permission denied on the socket",
                   "the socket " + path + " does not let " + currentUser() + " write to it (connecting needs that)",
                   "give this user write permission on the socket (the server's socket is usually 0777)"};
  }
  return std::nullopt;
}

}  // namespace vellorin::check
