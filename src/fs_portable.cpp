// The faster ways of fs.h where the system offers none of them (and in the
// portable configuration): each is refused, and every caller takes its
// portable way.
#include <cerrno>

#include "fs.h"

namespace plim::fs {

bool reaches_without_links(const std::string&) {
  return false;
}

int copy_in_kernel(int, int) {
  return ENOSYS;
}

int claim_room(int, off_t) {
  return ENOSYS;
}

Fd open_unnamed(const std::string&, mode_t) {
  return Fd(-1, ENOSYS);
}

int link_unnamed(int, const std::string&) {
  return ENOSYS;
}

int rename_no_replace(const std::string&, const std::string&) {
  return ENOSYS;
}

// Extended attributes have no POSIX call: that they cannot be compared
// keeps a file that may carry an ACL from being replaced by one without it.
bool same_extended_attributes(const std::string&, const std::string&) {
  return false;
}

}  // namespace plim::fs
