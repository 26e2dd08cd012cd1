// What a data directory tells of a state transfer, from what a transfer
// at work and one that died leave there: the marker, rsync's receiver lock,
// rsync's record of the end, and how lately anything was written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "case_name.hpp"
#include "child_process.hpp"
#include "probe/state_transfer.hpp"
#include "temporary_directory.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryDirectory;

// Stamps `path` as last written `ago`.
void writtenAgo(const std::string& path, std::chrono::seconds ago) {
  const timespec when{static_cast<time_t>(std::time(nullptr) - ago.count()), 0};
  const timespec both[2] = {when, when};
  if (utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat " + path);
}

// Another process holding a write lock on `path`, as rsync's daemon holds
// its pid file (a process never sees its own locks as in the way).
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    holder_ = testing::ChildProcess({.prepare = [&] {
      const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      const char locked = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
      if (write(ready[1], &locked, 1) != 1) return false;
      for (;;) pause();
    }});
    close(ready[1]);
    char locked = 'n';
    const bool told = read(ready[0], &locked, 1) == 1;
    close(ready[0]);
    if (!told || locked != 'y') throw std::runtime_error("the child could not lock " + path);
  }

 private:
  testing::ChildProcess holder_;  // killed on every way out
};

struct TransferCase {
  const char* name;
  std::map<std::string, std::chrono::seconds> written;  // entry -> how long ago; a trailing '/' makes a directory
  std::chrono::seconds directoryWritten;                // the data directory's own last write
  bool receiverLock;
  TransferLook::State state;
  TransferLook::Sign sign;
};

void PrintTo(const TransferCase& c, std::ostream* out) { *out << c.name; }

class TransferLookTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferLookTest, MarkerAndSignsOfWork) {
  const TransferCase& c = GetParam();
  const TemporaryDirectory data;
  std::optional<LockHolder> lock;
  if (c.receiverLock) lock.emplace(data / "rsync_sst.pid");
  // Deepest first, so that stamping an entry does not stamp its directory again.
  for (auto entry = c.written.rbegin(); entry != c.written.rend(); ++entry) {
    const auto& [name, ago] = *entry;
    if (name.ends_with('/')) {
      std::filesystem::create_directories(data / name);
    } else {
      std::filesystem::create_directories(std::filesystem::path(data / name).parent_path());
      data.create(name);
    }
  }
  for (auto entry = c.written.rbegin(); entry != c.written.rend(); ++entry) writtenAgo(data / entry->first, entry->second);
  writtenAgo(data.path().string(), c.directoryWritten);
  const Outcome<TransferLook> look = lookForStateTransfer(data.path().string());
  ASSERT_TRUE(look) << look.failure().text;
  EXPECT_EQ(look->state, c.state);
  EXPECT_EQ(look->sign, c.sign);
}

const std::map<std::string, std::chrono::seconds> quietServerFiles = {
    {"ibdata1", 600s}, {"galera.cache", 600s}, {"grastate.dat", 600s}, {"mysql/", 600s}};

std::map<std::string, std::chrono::seconds> serverFilesAnd(std::map<std::string, std::chrono::seconds> more) {
  more.insert(quietServerFiles.begin(), quietServerFiles.end());
  return more;
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, TransferLookTest,
    ::testing::Values(
        TransferCase{"no_marker", serverFilesAnd({{"wsrep_sst.pid", 1s}}), 1s, false, TransferLook::State::none,
                     TransferLook::Sign::none},
        TransferCase{"marker_just_made", serverFilesAnd({{"sst_in_progress", 0s}}), 0s, false,
                     TransferLook::State::inProgress, TransferLook::Sign::recentWrite},
        TransferCase{"a_wait_for_the_donor", serverFilesAnd({{"sst_in_progress", 300s}, {"galera.cache", 25s}}), 300s,
                     false, TransferLook::State::inProgress, TransferLook::Sign::recentWrite},
        TransferCase{"quiet_past_the_limit", serverFilesAnd({{"sst_in_progress", 120s}, {"wsrep_sst.pid", 120s}}), 120s,
                     false, TransferLook::State::leftBehind, TransferLook::Sign::recentWrite},
        TransferCase{"staging_directory_written",
                     serverFilesAnd({{"sst_in_progress", 120s}, {".sst/", 120s}, {".sst/ibdata1", 2s}}), 120s, false,
                     TransferLook::State::inProgress, TransferLook::Sign::recentWrite},
        TransferCase{"staging_directory_quiet",
                     serverFilesAnd({{"sst_in_progress", 120s}, {".sst/", 120s}, {".sst/ibdata1", 120s}}), 120s, false,
                     TransferLook::State::leftBehind, TransferLook::Sign::recentWrite},
        // Only the directory listing shows a file it does not know by name.
        TransferCase{"an_unknown_entry_written", serverFilesAnd({{"sst_in_progress", 120s}, {".ibdata1.Xy3k", 1s}}),
                     120s, false, TransferLook::State::inProgress, TransferLook::Sign::recentWrite},
        TransferCase{"receiver_at_work", serverFilesAnd({{"sst_in_progress", 900s}, {"rsync_sst.pid", 900s}}), 900s,
                     true, TransferLook::State::inProgress, TransferLook::Sign::receiverLock},
        TransferCase{"receiver_gone", serverFilesAnd({{"sst_in_progress", 900s}, {"rsync_sst.pid", 900s}}), 900s, false,
                     TransferLook::State::leftBehind, TransferLook::Sign::recentWrite},
        TransferCase{"end_recorded_lately",
                     serverFilesAnd({{"sst_in_progress", 900s}, {"rsync_sst.pid", 900s}, {"rsync_sst_complete", 5s}}),
                     900s, true, TransferLook::State::inProgress, TransferLook::Sign::receiverLock},
        // The joiner's script died and its orphaned daemon holds on.
        TransferCase{"end_recorded_long_ago",
                     serverFilesAnd({{"sst_in_progress", 900s}, {"rsync_sst.pid", 900s}, {"rsync_sst_complete", 45s}}),
                     900s, true, TransferLook::State::leftBehind, TransferLook::Sign::endLongRecorded}),
    testing::CaseName());

TEST(TransferLook, ADirectoryThatCannotBeLookedAtSaysWhy) {
  const TemporaryDirectory data;
  data.create("file");
  const Outcome<TransferLook> look = lookForStateTransfer(data / "file");
  ASSERT_FALSE(look);
  EXPECT_EQ(look.failure().code, ENOTDIR);
  EXPECT_EQ(look.failure().text, "the data directory cannot be looked at (Not a directory)");
  const Outcome<TransferLook> absent = lookForStateTransfer(data / "absent");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->state, TransferLook::State::none);
}

}  // namespace
}  // namespace vellorin
