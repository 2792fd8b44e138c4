// The one error value of plim: a message and the chain of its causes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace plim {

struct Error {
  std::string message;
  // Messages of the underlying causes, the nearest cause first.
  std::vector<std::string> causes;
  // Set when the failure has already been reported to the user in full, so
  // that the entry only turns it into the exit status and prints nothing.
  bool reported = false;

  // The plain form: the message alone.
  const std::string& plain() const { return message; }
  // The full form: the message, then ": " and each cause's message in turn.
  std::string full() const;
};

// An error with a message and no cause.
Error make_error(std::string message);

// An error with `message` whose causes are `cause` and, after it, its causes.
Error wrap_error(std::string message, const Error& cause);

// The error of a failed system call: "{strerror text} (os error {errnum})".
Error os_error(int errnum);

// An error with `message` caused by the system error `errnum`.
Error os_error(std::string message, int errnum);

// An error that was already reported where it happened; the entry prints
// nothing for it but still ends with a failure status.
Error reported_error();

// Success or one error value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  Error& error() { return *error_; }

 private:
  std::optional<Error> error_;
};

// A value or one error value.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(data_); }
  Error& error() { return std::get<1>(data_); }

 private:
  std::variant<T, Error> data_;
};

}  // namespace plim
