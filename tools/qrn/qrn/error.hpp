// Failures a user can cause: a definition, weights or data file the
// framework cannot build or run a net from. They are thrown as InputError,
// so that a tool can name the file they came from and end cleanly; CHECK
// stays for the framework's own invariants.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

namespace qrn {

struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An input that could not be read whole (not one that was read and does not
// parse): its path and why, in the system's words, so that a tool names the
// file its user gave.
struct ReadError : InputError {
  ReadError(const std::string& path, const std::string& why)
      : InputError("cannot read " + path + ": " + why), path(path), why(why) {}
  // With the whole message (where the file was read, as a layer's).
  ReadError(const std::string& path, const std::string& why, const std::string& message)
      : InputError(message), path(path), why(why) {}
  std::string path, why;
};

namespace internal {

// Collects the streamed text of a failed input check.
class InputMessage {
 public:
  template <typename T>
  InputMessage& operator<<(const T& value) {
    text_ << value;
    return *this;
  }
  std::string str() const { return text_.str(); }

 private:
  std::ostringstream text_;
};

// Throws the collected text; `&` binds after every `<<` of the message.
struct InputThrower {
  [[noreturn]] void operator&(const InputMessage& message) const { throw InputError(message.str()); }
};

}  // namespace internal
}  // namespace qrn

// QRN_INPUT_CHECK(cond) << "text": throws InputError("text") when cond is
// false; usable wherever CHECK is.
#define QRN_INPUT_CHECK(cond) \
  (cond) ? (void)0 : ::qrn::internal::InputThrower() & ::qrn::internal::InputMessage()
// Throws InputError with the streamed text.
#define QRN_INPUT_FAIL() ::qrn::internal::InputThrower() & ::qrn::internal::InputMessage()
