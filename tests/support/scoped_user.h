#pragma once
// A second local user for tests that need one (as root): created with useradd for the scope,
// removed with userdel at its end.
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace tessaly::test {

class ScopedUser {
 public:
  // `stem` plus this process's id, so two test runs at once get different users.
  explicit ScopedUser(const std::string& stem) : name_(stem + std::to_string(getpid())) {
    if (geteuid() != 0) return;
    if (RunShell("useradd --system --no-create-home --shell /usr/sbin/nologin '" + name_ + "' 2>&1").exitCode != 0)
      return;
    created_ = true;
    if (passwd* pw = getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~ScopedUser() {
    if (created_) RunShell("userdel '" + name_ + "' 2>&1");
  }
  ScopedUser(const ScopedUser&) = delete;
  ScopedUser& operator=(const ScopedUser&) = delete;

  bool created() const { return created_ && uid_ != 0; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // The argv prefix that runs a program as this user (setpriv execs it: the started process is
  // the program itself).
  std::vector<std::string> RunAs() const {
    return {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
  }

 private:
  std::string name_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace tessaly::test
