/*
 * Turns each log call into one text or JSON line and hands it to the logger's writer. WriteMessage
 * cuts long values, formats the message, drops fast repeats, then builds and writes the line under
 * a shared lock, so that swapping the writer or configuration, which takes the lock exclusively,
 * never falls in the middle of a line. The registry owns the loggers by name and reconfigures them
 * in place, which keeps pointers to them valid. The program path has to be recorded before the
 * first logger is made, because the default name is worked out once and then kept.
 */
#include "common/logger/logger.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logger/repeats.h"
#include "common/logger/rotating_writer.h"
#include "common/runtime/timeutil.h"
#include "platform/platform.h"

namespace vmwp::logger {

namespace {

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// bytes from 0x80 up have where char is signed.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text, so that text must outlive it. Text of blanks alone
// gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(std::FILE* f) : f_(f) {}
  void Write(std::string_view line) override {
    // WriteMessage holds its own lock only shared, so several threads can arrive here at once;
    // this lock keeps a line and its flush together.
    std::lock_guard<std::mutex> lk(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }
  void Close() override {}  // the standard streams stay open

 private:
  std::mutex mu_;
  std::FILE* f_;
};

class DiscardWriter final : public Writer {
 public:
  void Write(std::string_view) override {}
};

// Wraps a writer given by SetWriter so that the logger closing it later does nothing.
class NoCloseWriter final : public Writer {
 public:
  // The writer must not be null, since Write calls through it unchecked.
  explicit NoCloseWriter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  void Write(std::string_view line) override { w_->Write(line); }
  void Close() override {}
  // Has to be forwarded: the default in Writer reports no error, so failures of the wrapped writer
  // would be lost.
  Error TakeBackgroundError() override { return w_->TakeBackgroundError(); }
  const std::shared_ptr<Writer>& inner() const { return w_; }

 private:
  std::shared_ptr<Writer> w_;
};

// Values from outside (host addresses, request identifiers, error texts quoting a server) reach
// log lines as arguments. Each text argument longer than kMaxArgText is cut there, the whole
// message at kMaxMessage, each with its full length shown, so one huge value cannot fill the
// log; and control characters are escaped, so no value can start a line of its own or put a
// NUL in the file.
constexpr size_t kMaxArgText = 2048;
constexpr size_t kMaxMessage = 64 << 10;

// The first bytes of `s`, at most `max`, without splitting a UTF-8 sequence, and the length.
std::string CutText(std::string_view s, size_t max) {
  // The loop steps back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx). With
  // max 2048 and a three-byte character starting at byte 2047, s[2048] is a continuation byte, so
  // n becomes 2047 and the character is dropped whole. The marker is added even when the text
  // fits, so callers compare the length first.
  size_t n = std::min(max, s.size());
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  std::string out(s.substr(0, n));
  out += "...[cut: ";
  out += std::to_string(s.size());
  out += " bytes]";
  return out;
}

// Bytes from 0x80 up do not count as control characters, which leaves UTF-8 text intact.
bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Appends `text` with its control characters (except tab) written as \r, \n or \xNN.
void AppendEscaped(std::string& out, std::string_view text) {
  // Start of the run not yet copied. For "a", line feed, "b", the run "a" is appended at i = 1,
  // plain moves to 2, and the "b" is appended after the loop.
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!IsControl(c)) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      // Two hex digits, high half first: byte 0x1b becomes \x1b. As c is unsigned, both indexes
      // stay within 0 to 15.
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  // When the last byte was a control character, plain equals the size and this appends nothing.
  out.append(text.substr(plain));
}

// The arguments with every long text cut (`storage` holds the cut texts); `args` itself when
// none is long.
const FmtArg* CutArguments(const FmtArg* args, size_t nargs, std::vector<FmtArg>& cut,
                           std::vector<std::string>& storage) {
  for (size_t i = 0; i < nargs; ++i) {
    const FmtArg& a = args[i];
    std::string_view text;
    // Keeps the error's text alive for this round, because `text` may be a view of it; CutText
    // copies what is kept before the round ends.
    std::string error_text;
    if (a.kind == FmtArg::Kind::kStr) {
      text = a.str;
    } else if (a.kind == FmtArg::Kind::kError && a.err != nullptr) {
      error_text = a.err->Text();
      text = error_text;
    }
    if (text.size() <= kMaxArgText) continue;
    // The array is copied at the first long argument only, so a call with short values copies no
    // arguments. The returned pointer may lead into `cut` and `storage`, so the caller must keep
    // both until formatting is done.
    if (cut.empty()) {
      cut.assign(args, args + nargs);
      storage.reserve(nargs);  // no reallocation: the arguments point into the texts
    }
    storage.push_back(CutText(text, kMaxArgText));
    // An error argument becomes a string argument here, so that the cut text is formatted in place
    // of the error's own.
    cut[i].kind = FmtArg::Kind::kStr;
    cut[i].str = storage.back();
  }
  return cut.empty() ? args : cut.data();
}

// A function-local static is built on first use, so it is ready even during static initialisation.
// No lock guards it; it must be set before other threads read it.
std::string& ProgramPath() {
  static std::string p;
  return p;
}

std::string HostNameOr(const std::string& filler) {
  std::string name = platform::Hostname();
  return name.empty() ? filler : name;
}

// "dir/file.cpp" from a full path; the whole path when it has fewer than two separators.
std::string_view ShortLocation(std::string_view file) {
  // For "/src/common/logger/logger.cpp" the last two separators surround the directory "logger",
  // which gives "logger/logger.cpp". The test for last == 0 matters because last - 1 would wrap to
  // npos, the search would find the same slash again, and "/a.cpp" would lose it.
  size_t last = file.rfind('/');
  if (last == std::string_view::npos || last == 0) return file;
  size_t prev = file.rfind('/', last - 1);
  if (prev == std::string_view::npos) return file;
  return file.substr(prev + 1);
}

}  // namespace

// Names are padded to six characters so that messages start in line. Effective turns Unset into
// Info first; the default branch takes numbers outside the enum.
std::string_view LevelText(LogLevel l) {
  switch (Effective(l)) {
    case LogLevel::Off: return "OFF   ";
    case LogLevel::Fatal: return "FATAL ";
    case LogLevel::Error: return "ERROR ";
    case LogLevel::Warn: return "WARN  ";
    case LogLevel::Info: return "INFO  ";
    case LogLevel::Debug: return "DEBUG ";
    case LogLevel::Trace: return "TRACE ";
    default: return "INFO  ";
  }
}

// The quotes are part of the result: LookupLevelJSON compares with them, while WriteMessage strips
// the first and last character.
std::string_view LevelJSON(LogLevel l) {
  switch (Effective(l)) {
    case LogLevel::Off: return "\"OFF\"";
    case LogLevel::Fatal: return "\"FATAL\"";
    case LogLevel::Error: return "\"ERROR\"";
    case LogLevel::Warn: return "\"WARN\"";
    case LogLevel::Debug: return "\"DEBUG\"";
    case LogLevel::Trace: return "\"TRACE\"";
    default: return "\"INFO\"";
  }
}

LogLevel Effective(LogLevel l) { return l == LogLevel::Unset ? LogLevel::Info : l; }

namespace {

// A raw token of "\" debug \"" is upper-cased, trimmed inside its quotes to "\"DEBUG\"" and found
// as Debug; the bare word debug has no quotes and matches nothing. The empty result lets
// NamesLevel tell an unknown name from a real INFO.
std::optional<LogLevel> LookupLevelJSON(std::string_view raw) {
  std::string up = Upper(Trim(raw));
  // Blanks inside the quotes are surrounding blanks of the level name too (" debug ").
  if (up.size() >= 2 && up.front() == '"' && up.back() == '"') {
    up = "\"" + std::string(Trim(std::string_view(up).substr(1, up.size() - 2))) + "\"";
  }
  // Unset is left out because its JSON form is the same as that of Info.
  for (LogLevel l : {LogLevel::Off, LogLevel::Fatal, LogLevel::Error, LogLevel::Warn, LogLevel::Info,
                     LogLevel::Debug, LogLevel::Trace}) {
    if (up == LevelJSON(l)) return l;
  }
  return std::nullopt;
}

}  // namespace

LogLevel ParseLevelJSON(std::string_view raw) { return LookupLevelJSON(raw).value_or(LogLevel::Info); }

bool NamesLevel(std::string_view raw) { return LookupLevelJSON(raw).has_value(); }

std::string_view DestinationJSON(Destination d) {
  switch (d) {
    case Destination::Stdout: return "\"STDOUT\"";
    case Destination::Memory: return "\"MEMORY\"";
    case Destination::Stderr: return "\"STDERR\"";
    case Destination::Discard: return "\"DISCARD\"";
    default: return "\"FILE\"";
  }
}

// Blanks inside the quotes are not trimmed here, unlike for levels, so "\" stdout \"" gives File.
Destination ParseDestinationJSON(std::string_view raw) {
  std::string up = Upper(Trim(raw));
  if (up == "\"STDOUT\"") return Destination::Stdout;
  if (up == "\"STDERR\"") return Destination::Stderr;
  if (up == "\"DISCARD\"") return Destination::Discard;
  return Destination::File;
}

void SetProgramPath(std::string argv0) { ProgramPath() = std::move(argv0); }

std::string DefaultName() {
  // Worked out once, on the first call, and constant from then on; the registry relies on this to
  // find the default logger. A path of "/opt/agent/plugin" gives "plugin".
  static const std::string name = [] {
    std::string p = ProgramPath();
    if (p.empty()) return std::string("vmware_agent_plugin");
    return std::filesystem::path(p).filename().string();
  }();
  return name;
}

namespace {

// "/opt/agent/plugin" gives "/opt/agent", "/plugin" gives "/", and a bare "plugin" gives the
// current directory.
std::string ProgramDir() {
  std::string p = ProgramPath();
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return p.substr(0, pos);
}

// Applies the configuration defaults (name, file name, sizes, filler, service name, format).
Config Resolve(Config c) {
  if (c.LogFormat.empty()) c.LogFormat = "Text";
  // The name must be filled in before the file name, which is derived from it. Resolving an
  // already resolved configuration changes nothing.
  if (c.Name.empty()) c.Name = DefaultName();
  if (c.FileName.empty()) {
    // With the default name "agent", a logger named "Audit Log" writes to "agent-AuditLog.log" in
    // the program's directory, and the default logger to "agent.log".
    std::string file = c.Name == DefaultName() ? DefaultName() + ".log" : [&] {
      std::string n = c.Name;
      n.erase(std::remove(n.begin(), n.end(), ' '), n.end());
      return DefaultName() + "-" + n + ".log";
    }();
    c.FileName = (std::filesystem::path(ProgramDir()) / file).string();
  }
  // Zero and negative numbers fall back to the defaults, so they cannot be used to ask for no
  // limit.
  if (c.MaxSize < 1) c.MaxSize = 20;
  if (c.MaxAge < 1) c.MaxAge = 30;
  if (c.MaxBackups < 1) c.MaxBackups = 5;
  if (c.Filler.empty()) c.Filler = "-";
  if (c.ServiceName.empty()) c.ServiceName = DefaultName();
  return c;
}

std::shared_ptr<Writer> OpenOutput(const Config& c) {
  switch (c.Dest) {
    case Destination::Stdout: return std::make_shared<StreamWriter>(stdout);
    case Destination::Stderr: return std::make_shared<StreamWriter>(stderr);
    case Destination::Memory:
    case Destination::Discard: return std::make_shared<DiscardWriter>();
    default: {
      RotationPolicy p;
      // The cast comes first so that the product is computed in 64 bits: 20 gives 20971520 bytes,
      // while 2048 would already overflow a 32-bit int.
      p.max_bytes = static_cast<int64_t>(c.MaxSize) * 1024 * 1024;
      p.max_backups = c.MaxBackups;
      p.max_age_days = c.MaxAge;
      p.compress = true;
      return std::make_shared<RotatingFileWriter>(c.FileName, p);
    }
  }
}

}  // namespace

// out_mu guards writer and cfg. The level is atomic, so that Enabled needs no lock, and host is
// set before the logger is shared and not changed afterwards.
struct Log::Impl {
  mutable platform::SharedMutex out_mu;  // writers: shared; re-opening the output: exclusive
  std::shared_ptr<Writer> writer;
  Config cfg;
  std::atomic<int> level{static_cast<int>(LogLevel::Info)};
  std::string host;
  RepeatLimiter repeats{kRepeatBurst, kRepeatWindow};  // WARN and ERROR lines that repeat fast

  // The caller must hold out_mu exclusively or be the only one who knows the object. The stored
  // level is the effective one, so Level never returns Unset. Relaxed order is enough, as no other
  // data is read on the strength of the level.
  void Apply(Config c) {
    cfg = std::move(c);
    level.store(static_cast<int>(Effective(cfg.Level)), std::memory_order_relaxed);
  }
};

Log::Log(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Log::~Log() {
  std::unique_lock<platform::SharedMutex> lk(impl_->out_mu);
  if (impl_->writer) impl_->writer->Close();
}

bool Log::Enabled(LogLevel l) const {
  // OFF (order 0) is below every message level, so it writes nothing, not even FATAL lines.
  return impl_->level.load(std::memory_order_relaxed) >= static_cast<int>(l);
}

LogLevel Log::Level() const { return static_cast<LogLevel>(impl_->level.load(std::memory_order_relaxed)); }

// Returns a copy, because Update may replace the configuration as soon as the lock is released.
Config Log::GetConfig() const {
  std::shared_lock<platform::SharedMutex> lk(impl_->out_mu);
  return impl_->cfg;
}

void Log::SetWriter(std::shared_ptr<Writer> w) {
  // Waits for lines being written, so the old writer is not closed in the middle of one. A later
  // Update puts its own output in place and leaves the caller's writer open.
  std::unique_lock<platform::SharedMutex> lk(impl_->out_mu);
  if (impl_->writer) impl_->writer->Close();
  impl_->writer = std::make_shared<NoCloseWriter>(std::move(w));
}

std::shared_ptr<Writer> Log::GetWriter() const {
  std::shared_lock<platform::SharedMutex> lk(impl_->out_mu);
  // Gives back the writer that was passed to SetWriter, not the wrapper around it.
  if (auto* nc = dynamic_cast<NoCloseWriter*>(impl_->writer.get())) return nc->inner();
  return impl_->writer;
}

void Log::Sync() {}

void Log::WriteMessage(LogLevel level, std::string_view tx, std::string_view code, int depth,
                       const std::source_location& loc, std::string_view format, const FmtArg* args,
                       size_t nargs) {
  (void)depth;  // the exact call site is known at compile time
  // Both must live until AppendFormat has run, because `args` may point into them.
  std::vector<FmtArg> cut_args;
  std::vector<std::string> cut_texts;
  args = CutArguments(args, nargs, cut_args, cut_texts);
  std::string msg;
  msg.reserve(128 + format.size());
  // The code is appended outside the format, so a percent sign in it is printed as it stands.
  if (level == LogLevel::Error || level == LogLevel::Fatal) {
    msg.append(code);
    msg.push_back(' ');
  }
  AppendFormat(msg, format, args, nargs);
  // Many arguments within their own limit can still add up to more than this one. The marker comes
  // on top of the 64 KiB, and a final line end is cut off with the rest.
  if (msg.size() > kMaxMessage) msg = CutText(msg, kMaxMessage);
  std::string tx_cut;
  if (tx.size() > kMaxArgText) {
    tx_cut = CutText(tx, kMaxArgText);
    tx = tx_cut;
  }

  // A failure that repeats fast is written a few times per window, and the next line written
  // says how many were left out.
  if (level == LogLevel::Warn || level == LogLevel::Error) {
    std::string key = std::string(ShortLocation(loc.file_name())) + ":" + std::to_string(loc.line());
    key.push_back('\0');
    key.append(msg);
    uint64_t skipped = 0;
    // Asked before the line is built and before out_mu is taken, so a dropped repeat costs little
    // more than its formatting.
    if (!impl_->repeats.Admit(key, RepeatLimiter::Clock::now(), skipped)) return;
    // The count is added after the key was made, so it does not turn the line into a different
    // one. It goes before a final line end: "failed\n" with 19 left out becomes "failed (19 more
    // like it not written)\n".
    if (skipped > 0) {
      const bool newline = !msg.empty() && msg.back() == '\n';
      if (newline) msg.pop_back();
      msg += " (" + std::to_string(skipped) + " more like it not written)";
      if (newline) msg.push_back('\n');
    }
  }

  // Held until the line is written, so its format, service name and writer all belong to the same
  // configuration.
  std::shared_lock<platform::SharedMutex> lk(impl_->out_mu);
  const Config& c = impl_->cfg;
  std::string line;
  // The comparison is exact; any other value, "json" included, gives text lines.
  if (c.LogFormat == "JSON") {
    nlohmann::ordered_json j;
    std::string caller = std::string(ShortLocation(loc.file_name())) + ":" + std::to_string(loc.line());
    j["Caller"] = caller;
    Time now = Time::Now();
    std::string name(LevelJSON(level));
    j["Event"] = {{"Date", now.RFC3339Nano()}, {"Type", name.substr(1, name.size() - 2)}, {"Message", msg}};
    j["Host"] = {{"HostName", impl_->host}};
    nlohmann::ordered_json svc;
    // Empty fields are left out of the object. Name is present regardless, since Resolve fills in
    // the service name.
    auto put = [&](const char* k, const std::string& v) { if (!v.empty()) svc[k] = v; };
    put("Name", c.ServiceName); put("Version", c.ServiceVersion); put("Owner", c.ServiceOwner);
    put("BuildNumber", c.BuildNumber); put("CommitId", c.CommitSHA); put("BuildVersion", c.BuildVersion);
    put("Environment", c.CurrentEnvironment);
    j["Service"] = svc;
    if (!tx.empty()) j["Resource"] = {{"CorrelationId", std::string(tx)}};
    // The indent of -1 keeps the object on one line, and the JSON escaping takes care of control
    // characters. With `replace`, invalid UTF-8 becomes the replacement character instead of
    // raising an exception.
    line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
  } else {
    using namespace std::chrono;
    // system_clock counts from the Unix epoch in UTC, so no time zone is applied. Taking the day
    // off the full time leaves the time of day for hh_mm_ss.
    const auto now = floor<microseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    const hh_mm_ss hms{now - day};
    char head[48];
    int n = std::snprintf(head, sizeof head, "%04d/%02u/%02u %02d:%02d:%02d.%06lld ", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                          static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
    // The extra 64 bytes are for location, level and separators. This is only an estimate; the
    // string grows if escaping makes the text longer.
    line.reserve(static_cast<size_t>(n) + impl_->host.size() + c.ServiceName.size() + tx.size() + msg.size() + 64);
    line.append(head, static_cast<size_t>(n));
    line.append(impl_->host);
    line.push_back(' ');
    line.append(c.ServiceName);
    line.push_back(' ');
    // An empty identifier leaves two spaces in a row, which keeps the number of columns the same.
    AppendEscaped(line, tx);
    line.push_back(' ');
    if (loc.line() == 0 || loc.file_name() == nullptr || loc.file_name()[0] == '\0') {
      line.append("????:0:");
    } else {
      line.append(ShortLocation(loc.file_name()));
      line.push_back(':');
      line.append(std::to_string(loc.line()));
      line.push_back(':');
    }
    line.push_back(' ');
    line.append(LevelText(level));
    line.push_back(' ');
    // One line per message whatever its values hold; a message that ends with a line end
    // keeps it as the line's end.
    const bool ends_line = !msg.empty() && msg.back() == '\n';
    // A message of "a\nb\n" is written as a, the two characters \n, b and one real line end.
    AppendEscaped(line, std::string_view(msg).substr(0, msg.size() - (ends_line ? 1 : 0)));
    line.push_back('\n');
  }
  vmwp::Error background;
  if (impl_->writer) {
    impl_->writer->Write(line);
    background = impl_->writer->TakeBackgroundError();
  }
  // Must come before the report below: WriteMessage locks out_mu again, and one thread may not
  // lock a shared mutex twice.
  lk.unlock();
  // A failure of the writer's own background work (the clean-up of rotated files) is reported
  // on the line after it was noticed.
  if (background && Enabled(LogLevel::Error)) {
    const FmtArg arg = MakeFmtArg(background);
    WriteMessage(LogLevel::Error, "", "LogCleanupError", 0, std::source_location::current(),
                 "log file clean-up failed: %v", &arg, 1);
  }
}

// --- registry -------------------------------------------------------------------------------

class Registry {
 public:
  // Initialising a local static is thread-safe and nobody else can see the registry yet, so
  // CreateLocked may run here without mu_. Creating this first logger also fixes the default name.
  static Registry& Instance() {
    static Registry* r = [] {
      auto* reg = new Registry();  // lives until process end; loggers are never destroyed
      Config d;
      d.Name = "Discard-Logger";
      d.Dest = Destination::Discard;
      (void)reg->CreateLocked(d);
      return reg;
    }();
    return *r;
  }

  Result<Log*> Create(const Config& cfg) {
    std::lock_guard<std::mutex> lk(mu_);
    return CreateLocked(cfg);
  }

  Result<Log*> Update(const Config& in) {
    std::lock_guard<std::mutex> lk(mu_);
    Config c = in;
    if (c.Name.empty()) c.Name = DefaultName();
    auto it = loggers_.find(c.Name);
    // CreateLocked applies the defaults itself, so it gets the configuration as it came in.
    if (it == loggers_.end()) return CreateLocked(in);
    Log* l = it->second.get();
    Config r = Resolve(c);
    // Opened before out_mu is taken, so other threads can go on logging to the old output
    // meanwhile.
    auto out = OpenOutput(r);
    {
      // Locks are taken in the order mu_, then out_mu; taking them the other way round elsewhere
      // could deadlock. Writer and configuration change under one lock, so no line reaches a
      // closed writer or mixes old and new settings.
      std::unique_lock<platform::SharedMutex> wl(l->impl_->out_mu);
      if (l->impl_->writer) l->impl_->writer->Close();
      l->impl_->writer = std::move(out);
      l->impl_->Apply(std::move(r));
    }
    return l;
  }

  Log& Get() {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = loggers_.find(DefaultName());
    if (it != loggers_.end()) return *it->second;
    // Cannot fail because of a taken name: the search above found none and mu_ is still held, so
    // the result is used unchecked.
    auto r = CreateLocked(Config{});
    return **r;
  }

  Result<Log*> GetViaName(std::string_view name) {
    // Get locks mu_ itself, and std::mutex is not recursive, so this has to come before the lock
    // below.
    if (name.empty() || name == DefaultName()) return &Get();
    std::lock_guard<std::mutex> lk(mu_);
    auto it = loggers_.find(std::string(name));
    if (it == loggers_.end()) return Errorf("logger with Name: %s does not exist", name);
    return it->second.get();
  }

 private:
  Result<Log*> CreateLocked(const Config& in) {
    Config c = Resolve(in);
    auto it = loggers_.find(c.Name);
    // Refused before OpenOutput runs, so the existing logger's output is not opened a second time.
    if (it != loggers_.end()) {
      return Errorf("LoggerAlreadyInitialized for name :: %s and File :: %s", c.Name, c.FileName);
    }
    auto impl = std::make_unique<Log::Impl>();
    impl->host = HostNameOr(c.Filler);
    impl->writer = OpenOutput(c);
    // Moves the configuration away, so host and writer are made from it first and the name is read
    // back from impl.
    impl->Apply(std::move(c));
    std::string name = impl->cfg.Name;
    auto log = std::unique_ptr<Log>(new Log(std::move(impl)));
    Log* raw = log.get();
    loggers_[name] = std::move(log);
    return raw;
  }

  // Guards the map, not the writing of lines. Entries are never removed, which is why the raw
  // pointers handed out stay valid.
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Log>> loggers_;
};

Result<Log*> Create(const Config& cfg) { return Registry::Instance().Create(cfg); }
Result<Log*> Update(const Config& cfg) { return Registry::Instance().Update(cfg); }
Log& Get() { return Registry::Instance().Get(); }
Result<Log*> GetViaName(std::string_view name) { return Registry::Instance().GetViaName(name); }

}  // namespace vmwp::logger

namespace vmwp::log {

namespace {
std::atomic<logger::Log*>& HandleSlot() {
  static std::atomic<logger::Log*> h{nullptr};
  return h;
}
}  // namespace

// The acquire here pairs with the release in SetHandle, so a thread that sees the pointer also
// sees the finished logger behind it. Until one is set, each call goes through the registry and
// its lock.
logger::Log& Handle() {
  logger::Log* l = HandleSlot().load(std::memory_order_acquire);
  return l != nullptr ? *l : logger::Get();
}

// Only the address is kept, so the logger must outlive every use of the handle; those from the
// registry do.
void SetHandle(logger::Log& l) { HandleSlot().store(&l, std::memory_order_release); }

void OnError(const Error& err, std::source_location loc) {
  if (!err) return;
  logger::Log& l = Handle();
  // Checked before the text is built, so a disabled level costs nothing more.
  if (!l.Enabled(logger::LogLevel::Error)) return;
  std::string text = err.Text();
  // Verbatim: the text is the whole message, never a format. The empty code leaves the message
  // starting with a space, as every code-less error line does.
  l.WriteMessage(logger::LogLevel::Error, "", "", 0, loc, "%s", std::array<FmtArg, 1>{MakeFmtArg(text)}.data(), 1);
}

}  // namespace vmwp::log
