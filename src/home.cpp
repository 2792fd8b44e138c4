/*
 * Converts between full paths and their "~" form. Both directions take the home text from one
 * lookup chain, environment first and then the password database, and share no state. The
 * expanding overloads all end in the one that writes into a caller's string.
 */
#include "home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "utf8.h"

namespace plim {

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"))
    return std::string(home);

  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
  for (;;) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubles from 1024, say, up to 1 MiB; ERANGE at that size ends the loop as a failure.
    if (rc == ERANGE && size < (std::size_t{1} << 20)) {
      size *= 2;
      continue;
    }
    // A missing entry is not an error code: rc is 0 and found stays null.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr)
      return std::nullopt;
    // pw_dir points into buffer, so the text is copied out before buffer goes.
    return std::string(found->pw_dir);
  }
}

std::optional<std::string> home_text() {
  std::optional<std::string> home = home_dir();
  if (!home || !is_valid_utf8(*home))
    return std::nullopt;
  return home;
}

std::string contract_home(std::string path) {
  std::optional<std::string> home = home_text();
  if (!home || path.compare(0, home->size(), *home) != 0)
    return path;
  // With home "/home/al", "/home/alice/x" becomes "~ice/x", which expand_home turns back.
  return "~" + path.substr(home->size());
}

Result<std::string> expand_home(std::string path) {
  if (path.empty() || path[0] != '~')
    return path;
  return expand_home(std::move(path), home_text());
}

Result<std::string> expand_home(std::string path, const std::optional<std::string>& home) {
  if (path.empty() || path[0] != '~')
    return path;
  std::string expanded;
  if (Status status = expand_home(path, home, expanded); !status.ok())
    return status.error();
  return expanded;
}

Status expand_home(std::string_view path, const std::optional<std::string>& home,
                   std::string& out) {
  if (path.empty() || path[0] != '~') {
    out.assign(path);
    return {};
  }
  if (!home)
    return make_error("Error: Failed to expand ~ to home path");
  // Overwrites out first, so path must not view out's own text.
  out.assign(*home);
  out.append(path.substr(1));
  return {};
}

}  // namespace plim
