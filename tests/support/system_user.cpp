#include "system_user.hpp"

#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "shell.hpp"

namespace vellorin::testing {

namespace {

const passwd* lookUp(const std::string& name) { return getpwnam(name.c_str()); }

}  // namespace

SystemUser::SystemUser(std::string name) : name_(std::move(name)) {
  if (lookUp(name_) == nullptr) {
    runCommand("useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin " +
               shellQuoted(name_));
    created_ = true;
  }
  const passwd* entry = lookUp(name_);
  if (entry == nullptr) throw std::runtime_error("no user " + name_ + " after useradd");
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
}

SystemUser::~SystemUser() {
  if (!created_) return;
  const std::string command = "userdel " + shellQuoted(name_);
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "warning: %s failed\n", command.c_str());
}

}  // namespace vellorin::testing
