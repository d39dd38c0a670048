// The plugin's logger: one text line per message, written with a single write call.
//
// Line format (fields separated by single spaces):
//   2024/01/31 10:15:00.123456 HOST01 VMWARE-PLUGIN <txid> server/startup.cpp:95: INFO   message
// date and time in UTC with microseconds, host name, service name, transaction identifier
// (empty for the context variants), last directory and file name of the calling source file
// with the line number, the level's 6-character form, the message. A newline is appended
// unless the message already ends with one.
//
// Values from outside reach lines as arguments, so every line is made safe whatever they hold:
// control characters in the message and the transaction column (other than a final line end,
// and tab) are written as \r, \n or \xNN, so no value starts a line of its own or writes a NUL;
// a text or error argument longer than 2 KiB is cut to its first 2 KiB followed by
// "...[cut: N bytes]" (N its whole length), and so is a message longer than 64 KiB.
//
// Components call the variadic operations; the level is checked before anything is formatted:
//   log.Info(tx, "Number of hosts initialized: %d", n);
//   log.Error(tx, "WebFunctionErr", "Error in fetching data %v", err);
//
// A WARN or ERROR line that repeats fast (the same text from the same place, e.g. one failure
// retried every millisecond) is written at most kRepeatBurst times per kRepeatWindow; the others
// are counted, and the next such line written ends with " (N more like it not written)".
//
// Loggers live in a process-wide registry (`Create`, `Update`, `Get`, `GetViaName`) until the
// process ends, so a `Log&` handed to a component stays valid; `Update` reconfigures the same
// object in place.
//
// Thread-safety: every operation may be called from any thread. Lines never interleave; a
// line goes either to the old or to the new output when the output is re-opened concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "common/runtime/error.h"
#include "common/runtime/format.h"
#include "common/runtime/result.h"

namespace vmwp::logger {

// How often one repeating WARN or ERROR line is written (see above).
inline constexpr int kRepeatBurst = 20;
inline constexpr std::chrono::seconds kRepeatWindow{10};

// Level order numbers: a message is written when the configured level's order is at least the
// message level's order. Unset counts as INFO.
enum class LogLevel : int {
  Unset = -1,
  Off = 0,
  Fatal = 10,
  Error = 20,
  Warn = 30,
  Info = 40,
  Debug = 50,
  Trace = 60,
};

// The 6-character text form ("INFO  ", "ERROR ", ...).
std::string_view LevelText(LogLevel l);
// The JSON form: the name in double quotes ("\"INFO\"").
std::string_view LevelJSON(LogLevel l);
// Reads a level from a raw JSON token: trimmed (inside the quotes too), upper-cased and compared with the JSON forms;
// anything else (numbers, unknown names) gives Info. Never fails.
LogLevel ParseLevelJSON(std::string_view raw_token);
// True when the raw JSON token names a level by the same rules (so that a caller can warn about
// a value that silently means INFO).
bool NamesLevel(std::string_view raw_token);
// The effective level: Unset counts as Info.
LogLevel Effective(LogLevel l);

enum class Destination : int { File = 1, Stdout = 2, Memory = 5, Stderr = 3, Discard = 4 };
std::string_view DestinationJSON(Destination d);
// Recognises FILE, STDOUT, STDERR and DISCARD (after trimming and upper-casing the raw JSON
// token); anything else gives File.
Destination ParseDestinationJSON(std::string_view raw_token);

// Logger configuration.
struct Config {
  std::string Name;         // registry name; empty: the default name (program file name)
  std::string FileName;     // log file path; empty: derived from the program directory
  int MaxSize = 0;          // megabytes; < 1 means 20
  int MaxAge = 0;           // days; < 1 means 30
  int MaxBackups = 0;       // rotated files kept; < 1 means 5
  std::string ServiceName;  // service column; empty: the default name
  std::string ServiceVersion, ServiceOwner, CommitSHA, BuildNumber, BuildVersion, CurrentEnvironment;
  std::string Filler;  // replaces an unknown host name; empty means "-"
  LogLevel Level = LogLevel::Unset;
  Destination Dest = Destination::File;
  std::string LogFormat;  // "Text" (default) or "JSON"
  int RelativeCallDepth = 0;

  Config Clone() const { return *this; }
};

// Output of a logger. Implementations serialise concurrent writes themselves.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one complete line. Errors are ignored by the logger.
  virtual void Write(std::string_view line) = 0;
  virtual void Close() {}
  // A failure of the writer's background work since the last call (none by default); the
  // logger reports it as an error line of its own.
  virtual Error TakeBackgroundError() { return {}; }
};

// Resource identifiers attached to context-variant messages (JSON format only).
struct LogContext {
  std::string ClientId, PartnerId, CorrelationId, UserId, CompanyId, SiteId, AgentId, EndpointId, RequestId;
};

// A format text together with the source location of the logging call.
struct FmtLoc {
  FmtLoc(const char* f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}  // NOLINT
  FmtLoc(std::string_view f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}  // NOLINT
  FmtLoc(const std::string& f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}  // NOLINT
  std::string_view fmt;
  std::source_location loc;
};

class Log {
 public:
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  template <typename... A> void Trace(std::string_view tx, FmtLoc f, const A&... a) { Emit(LogLevel::Trace, tx, {}, 0, f, a...); }
  template <typename... A> void Debug(std::string_view tx, FmtLoc f, const A&... a) { Emit(LogLevel::Debug, tx, {}, 0, f, a...); }
  template <typename... A> void Info(std::string_view tx, FmtLoc f, const A&... a) { Emit(LogLevel::Info, tx, {}, 0, f, a...); }
  template <typename... A> void Warn(std::string_view tx, FmtLoc f, const A&... a) { Emit(LogLevel::Warn, tx, {}, 0, f, a...); }
  // The message is the error code, a space and the formatted text.
  template <typename... A> void Error(std::string_view tx, std::string_view code, FmtLoc f, const A&... a) { Emit(LogLevel::Error, tx, code, 0, f, a...); }
  template <typename... A> void Fatal(std::string_view tx, std::string_view code, FmtLoc f, const A&... a) { Emit(LogLevel::Fatal, tx, code, 0, f, a...); }

  // Context variants: empty transaction column in text lines.
  template <typename... A> void InfoC(const LogContext&, FmtLoc f, const A&... a) { Emit(LogLevel::Info, {}, {}, 0, f, a...); }
  template <typename... A> void DebugC(const LogContext&, FmtLoc f, const A&... a) { Emit(LogLevel::Debug, {}, {}, 0, f, a...); }
  template <typename... A> void WarnC(const LogContext&, FmtLoc f, const A&... a) { Emit(LogLevel::Warn, {}, {}, 0, f, a...); }
  template <typename... A> void TraceC(const LogContext&, FmtLoc f, const A&... a) { Emit(LogLevel::Trace, {}, {}, 0, f, a...); }
  template <typename... A> void ErrorC(const LogContext&, std::string_view code, FmtLoc f, const A&... a) { Emit(LogLevel::Error, {}, code, 0, f, a...); }
  template <typename... A> void FatalC(const LogContext&, std::string_view code, FmtLoc f, const A&... a) { Emit(LogLevel::Fatal, {}, code, 0, f, a...); }

  // With an extra call depth: the location is reported `depth` frames further up. In C++ the
  // location of the call itself is known exactly; callers that log on behalf of others pass
  // that location explicitly through FmtLoc instead.
  template <typename... A> void InfoWithLevel(std::string_view tx, int depth, FmtLoc f, const A&... a) { Emit(LogLevel::Info, tx, {}, depth, f, a...); }
  template <typename... A> void DebugWithLevel(std::string_view tx, int depth, FmtLoc f, const A&... a) { Emit(LogLevel::Debug, tx, {}, depth, f, a...); }
  template <typename... A> void WarnWithLevel(std::string_view tx, int depth, FmtLoc f, const A&... a) { Emit(LogLevel::Warn, tx, {}, depth, f, a...); }
  template <typename... A> void TraceWithLevel(std::string_view tx, int depth, FmtLoc f, const A&... a) { Emit(LogLevel::Trace, tx, {}, depth, f, a...); }
  template <typename... A> void ErrorWithLevel(std::string_view tx, int depth, std::string_view code, FmtLoc f, const A&... a) { Emit(LogLevel::Error, tx, code, depth, f, a...); }
  template <typename... A> void FatalWithLevel(std::string_view tx, int depth, std::string_view code, FmtLoc f, const A&... a) { Emit(LogLevel::Fatal, tx, code, depth, f, a...); }

  // True when a message of level `l` would be written.
  bool Enabled(LogLevel l) const;
  // The configured level, Info when unset.
  LogLevel Level() const;
  // A copy of the current configuration (with defaults applied).
  Config GetConfig() const;

  // Replaces the output; the previous writer is closed. The new writer is not closed by the
  // logger later (closing it is the caller's business).
  void SetWriter(std::shared_ptr<Writer> w);
  std::shared_ptr<Writer> GetWriter() const;
  void Sync();

  // Writes one pre-formatted message (used by the variadic operations).
  void WriteMessage(LogLevel level, std::string_view tx, std::string_view code, int depth,
                    const std::source_location& loc, std::string_view format, const FmtArg* args,
                    size_t nargs);

  struct Impl;

 private:
  friend class Registry;
  explicit Log(std::unique_ptr<Impl> impl);

  template <typename... A>
  void Emit(LogLevel level, std::string_view tx, std::string_view code, int depth, const FmtLoc& f,
            const A&... a) {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      WriteMessage(level, tx, code, depth, f.loc, f.fmt, nullptr, 0);
    } else {
      const FmtArg arr[] = {MakeFmtArg(a)...};
      WriteMessage(level, tx, code, depth, f.loc, f.fmt, arr, sizeof...(A));
    }
  }

  std::unique_ptr<Impl> impl_;
};

// Registry of named loggers (process-wide).
// Create: a new logger; when the name is taken, the existing logger and the error
// "LoggerAlreadyInitialized for name :: NAME and File :: FILE".
Result<Log*> Create(const Config& cfg);
// Update: reconfigures the registered logger of that name in place (or creates it).
Result<Log*> Update(const Config& cfg);
// Get: the logger with the default name; created with an all-default configuration if absent.
Log& Get();
// GetViaName: a registered logger; an empty name means the default name. An unknown name is
// an error "logger with Name: NAME does not exist".
Result<Log*> GetViaName(std::string_view name);

// The default name: the file-name part of the program's path (argument 0).
std::string DefaultName();
// Records the program's argument 0; call once at start-up before any logger exists.
void SetProgramPath(std::string argv0);

}  // namespace vmwp::logger

namespace vmwp::log {

// The process-wide logger handle every component uses. Set at start-up once the configuration
// is known and after each configuration reload; before that it is the default logger.
logger::Log& Handle();
void SetHandle(logger::Log& l);

// Logs the error's text verbatim at ERROR level with an empty transaction identifier and no
// error code; does nothing for no error. Used by clean-up steps.
void OnError(const Error& err, std::source_location loc = std::source_location::current());

}  // namespace vmwp::log
