#include "probe/drain_file.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace vellorin {

DrainFileLook lookAtDrainFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return {DrainFileLook::State::present, status.st_mtim, 0};
  if (errno == ENOENT) return {};
  return {DrainFileLook::State::unreadable, {}, errno};
}

}  // namespace vellorin
