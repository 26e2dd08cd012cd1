#include "probe/drain_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vellorin {

Outcome<DrainFileLook> lookAtDrainFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return DrainFileLook{DrainFileLook::State::present, status.st_mtim};
  const int error = errno;
  if (error == ENOENT) return DrainFileLook{};
  return Failure{std::string("the drain file cannot be looked at (") + std::strerror(error) + ")", error};
}

}  // namespace vellorin
