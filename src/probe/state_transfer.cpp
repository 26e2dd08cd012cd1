#include "probe/state_transfer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include "loop/unique_fd.hpp"

namespace vellorin {

namespace {

using Clock = std::chrono::system_clock;

// Measured on 10.11 with rsync and mariabackup: a transfer at work leaves
// at most 13 s between writes a reader outside the server's user sees (the
// donor's pause before it streams), and a joiner waiting for its donor
// about 25 s (its Galera cache). Twice the longest, and more.
constexpr std::chrono::seconds quietForADeadTransfer{60};
// rsync's sender records the end in the joiner's directory, and the joiner
// cleans up within two seconds; past this the joiner's script is gone and
// only its daemon, orphaned, holds on.
constexpr std::chrono::seconds endRecordedForADeadTransfer{30};

// Files a joiner writes in its data directory, for a reader that may search
// the directory but not list it.
constexpr const char* knownNames[] = {"sst_in_progress", "wsrep_sst.pid", "rsync_sst.pid", "rsync_sst.conf",
                                      "rsync_sst_complete", ".sst", "grastate.dat", "gvwstate.dat",
                                      "galera.cache", "ibdata1", "ib_logfile0"};

Clock::time_point modified(const struct stat& status) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(status.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

std::optional<Clock::time_point> modifiedAt(int directory, const char* name) {
  struct stat status {};
  if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return modified(status);
}

// The latest write to `path` or to an entry directly in it: every entry when
// the directory may be listed, else the names a joiner writes. One
// descriptor at a time, as each check may hold.
std::optional<Clock::time_point> latestWriteIn(const std::string& path) {
  std::optional<Clock::time_point> latest;
  const auto consider = [&latest](std::optional<Clock::time_point> time) {
    if (time && (!latest || *time > *latest)) latest = time;
  };
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(path.c_str()), ::closedir);
  if (listing) {
    const int at = ::dirfd(listing.get());
    // "." is the directory itself; "..", its parent, writes no sign of a transfer.
    while (const dirent* entry = ::readdir(listing.get()))
      if (std::string_view(entry->d_name) != "..") consider(modifiedAt(at, entry->d_name));
    return latest;
  }
  const UniqueFd searchOnly(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!searchOnly) return std::nullopt;
  consider(modifiedAt(searchOnly.get(), "."));
  for (const char* name : knownNames) consider(modifiedAt(searchOnly.get(), name));
  return latest;
}

// rsync's daemon locks its pid file for as long as it runs, and the kernel
// lets the lock go with the process however it ends; another user sees the
// lock through a descriptor opened for reading, from any PID namespace.
bool receiverHoldsItsLock(const std::string& dataDir) {
  const UniqueFd pidFile(::open((dataDir + "/rsync_sst.pid").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!pidFile) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(pidFile.get(), F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

}  // namespace

Outcome<TransferLook> lookForStateTransfer(const std::string& dataDir) {
  struct stat marker {};
  if (::stat((dataDir + "/sst_in_progress").c_str(), &marker) != 0) {
    const int error = errno;
    if (error == ENOENT) return TransferLook{};
    return Failure{std::string("the data directory cannot be looked at (") + std::strerror(error) + ")", error};
  }
  const auto now = Clock::now();
  struct stat end {};
  if (::stat((dataDir + "/rsync_sst_complete").c_str(), &end) == 0 && now - modified(end) > endRecordedForADeadTransfer)
    return TransferLook{TransferLook::State::leftBehind, TransferLook::Sign::endLongRecorded, {}};
  if (receiverHoldsItsLock(dataDir))
    return TransferLook{TransferLook::State::inProgress, TransferLook::Sign::receiverLock, {}};
  auto latest = latestWriteIn(dataDir);
  if (const auto staged = latestWriteIn(dataDir + "/.sst"); staged && (!latest || *staged > *latest)) latest = staged;
  // A write stamped later than now (a clock set back) counts as recent.
  const auto quiet = std::max(std::chrono::duration_cast<std::chrono::seconds>(now - latest.value_or(modified(marker))),
                              std::chrono::seconds(0));
  const bool atWork = quiet < quietForADeadTransfer;
  return TransferLook{atWork ? TransferLook::State::inProgress : TransferLook::State::leftBehind,
                      TransferLook::Sign::recentWrite, quiet};
}

}  // namespace vellorin
