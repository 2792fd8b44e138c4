/*
 * Builds error values whose cause chain is flat text, so wrapping copies messages and no Error
 * holds another.
 */
#include "error.h"

#include <cstring>

namespace plim {

std::string Error::full() const {
  std::string text = message;
  for (const std::string& cause : causes) {
    text += ": ";
    text += cause;
  }
  return text;
}

Error make_error(std::string message) {
  return Error{std::move(message), {}, false};
}

Error wrap_error(std::string message, const Error& cause) {
  Error error{std::move(message), {}, false};
  error.causes.reserve(cause.causes.size() + 1);
  // Wrapping "b" with causes {"c"} in "a" gives {"b", "c"}, which full() joins as "a: b: c".
  error.causes.push_back(cause.message);
  error.causes.insert(error.causes.end(), cause.causes.begin(), cause.causes.end());
  return error;
}

Error os_error(int errnum) {
  // Copied into a string at once, since a later strerror call may overwrite its buffer.
  return make_error(std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) +
                    ")");
}

Error os_error(std::string message, int errnum) {
  return wrap_error(std::move(message), os_error(errnum));
}

Error reported_error() {
  return Error{{}, {}, true};
}

}  // namespace plim
