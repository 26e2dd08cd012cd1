// An OS user for tests that run the service as someone other than root.
#pragma once

#include <sys/types.h>

#include <string>

namespace vellorin::testing {

class SystemUser {
 public:
  // Uses the user if it exists, else creates it as a system user without a
  // home or a login shell (needs root).
  explicit SystemUser(std::string name);
  ~SystemUser();  // deletes the user (and its group) if this object created it
  SystemUser(const SystemUser&) = delete;
  SystemUser& operator=(const SystemUser&) = delete;

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool created_ = false;
};

}  // namespace vellorin::testing
