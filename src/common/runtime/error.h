// Error values: the only way failures travel between components.
//
// An `Error` is a small copyable handle. The default-constructed value means "no error"
// (it converts to false), so functions return `Error` the way Go functions return `error`:
//
//   if (Error err = DoThing(); err) return Wrap(err, "failed to do thing");
//
// Three kinds exist:
//   * plain errors: a message (`Error::New`, `Errorf`);
//   * wrapped errors: a message plus a cause; the text is "message: cause" (`Wrap`, `Wrapf`);
//     a wrapped error remembers where it was created, shown by the detailed rendering;
//   * exception records: an error code, an optional inner error, an optional data map and
//     the call chain at creation (`MakeException`); the text is the code alone.
//
// Fixed conditions are named errors created once (`Error::New` at namespace scope) and
// compared by identity with `Is`, which also looks through causes.
//
// Thread-safety: an Error is immutable after creation; copies may be used from any thread.
#pragma once

#include <map>
#include <source_location>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vmwp {

class Error;

// Value stored in an exception record's data map.
using ErrorDataValue = std::variant<std::string, long long, double, bool>;
using ErrorData = std::map<std::string, ErrorDataValue>;

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A plain error whose text is `message`.
  static Error New(std::string message);
  // A plain error whose text is `message`, of the failure kind `fault` (empty: none).
  static Error NewFault(std::string message, std::string fault);

  explicit operator bool() const noexcept { return static_cast<bool>(rep_); }
  bool ok() const noexcept { return !rep_; }

  // The error's text (%s and %v): "message", "message: cause", or the exception's code.
  // Empty for "no error".
  std::string Text() const;
  // The detailed rendering (%+v): the text, followed for errors that recorded where they were
  // created by that record on further lines. Exception records use their own layout.
  std::string Detailed() const;
  // The default rendering (%v). Plain and wrapped errors give their text; exception records
  // give the multi-line layout of an exception.
  std::string Default() const;

  // The kind of failure as the remote side named it (a vSphere fault type such as
  // "NotAuthenticated"), this error's own or else its cause's; empty when none was given. A
  // server's texts differ by language and version, the kind does not, so decisions look at it.
  // Wrap keeps it through the cause, and Errorf takes it from an error among its arguments.
  const std::string& Fault() const;

  // Own message of this link (without the cause).
  const std::string& Message() const;
  // The wrapped cause, or no error.
  Error Cause() const;

  // Exception record accessors. For other errors: empty code, no inner error, no data.
  bool IsException() const;
  const std::string& GetErrorCode() const;
  Error GetInnerError() const;
  const ErrorData* GetData() const;
  // Caller addresses recorded at creation (at most 32), innermost first.
  const std::vector<void*>& Callers() const;

  // The record of where this error was created: per frame, two tabs and the function name,
  // a newline, a tab and "file:line" (deeper frames: module+offset), a newline. `all` renders
  // every frame, otherwise only the innermost one. Empty for plain errors.
  std::string Where(bool all) const;

  // Identity comparison (same created error, not equal text).
  bool SameAs(const Error& other) const noexcept { return rep_ == other.rep_; }

  struct Rep;

 private:
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  friend Error Wrap(const Error&, std::string, std::source_location);
  friend Error MakeException(std::string, Error, ErrorData, std::source_location);
  std::shared_ptr<const Rep> rep_;
};

// Wraps `cause` with `message`; returns no error when `cause` is no error.
Error Wrap(const Error& cause, std::string message,
           std::source_location where = std::source_location::current());

// Builds an exception record with `code`, optional `inner` error and optional `data`.
Error MakeException(std::string code, Error inner = Error(), ErrorData data = {},
                    std::source_location where = std::source_location::current());

// True when `err` or one of its causes (or inner errors) is the very error `target`.
bool Is(const Error& err, const Error& target);



}  // namespace vmwp
