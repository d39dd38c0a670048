/*
 * Turns the configuration file and the process environment into one `Config` record and makes it
 * the live one. Load remembers the path and Reload reuses it; both run LoadFrom, which decodes the
 * JSON over a default record through the JsonFields tables, lets BindEnv override members, and
 * only then checks routes and pauses, so overridden values pass the same checks. A failing step
 * returns before publication, and the previously published record stays live. Readers fetch the
 * current record through sConfig(). The remembered path and the live record have separate locks.
 */
#include "config/config.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/json/files.h"
#include "common/protocol/http.h"
#include "common/runtime/format.h"

namespace vmwp::json {

// The log level is read from its raw JSON token (any JSON type): a name in any letter case with
// surrounding blanks; anything else means INFO. Reading never fails.
template <>
struct Codec<logger::LogLevel> {
  static void Write(std::string& out, const logger::LogLevel& l) { out += logger::LevelJSON(l); }
  static Error Read(const nlohmann::json& j, logger::LogLevel& l) {
    // dump() yields the JSON token itself, so a string arrives with its quotes and a number as its
    // digits. No error is returned for an unknown level; CheckLogLevel examines the same token
    // form later and produces the warning.
    l = logger::ParseLevelJSON(j.dump());
    return {};
  }
  static bool Empty(const logger::LogLevel& l) { return l == logger::LogLevel::Unset; }
};

}  // namespace vmwp::json

namespace vmwp::config {

// The unnamed pointer only selects the overload by type and is not read. Each entry ties a JSON
// name to a member, and the two can differ: "performanceCounter" fills GenericPerf. The names are
// the file format, so renaming one stops existing files from matching.
constexpr auto JsonFields(const PluginPath*) {
  using json::Field;
  using P = PluginPath;
  return std::tuple{Field("hosts", &P::Hosts), Field("shutdown", &P::Shutdown), Field("performance", &P::Performance),
                    Field("host_services", &P::HostServices), Field("events", &P::Events),
                    Field("datastores", &P::Datastores), Field("sensors", &P::Sensors),
                    Field("reloadConfig", &P::ReloadConfig), Field("validateConnection", &P::ValidateConnection),
                    Field("asset", &P::Asset), Field("systemstate", &P::Systemstate),
                    Field("hostsInventory", &P::HostsInventory), Field("relations", &P::Relations),
                    Field("hostsPerformance", &P::HostsPerformance), Field("action", &P::Action),
                    Field("hostsUpdate", &P::HostsUpdate), Field("performanceCounter", &P::GenericPerf)};
}

constexpr auto JsonFields(const AgentPath*) {
  using json::Field;
  using A = AgentPath;
  return std::tuple{Field("data", &A::Data), Field("registration", &A::Registration), Field("heartbeat", &A::Heartbeat),
                    Field("webFunction", &A::WebFunction)};
}

constexpr auto JsonFields(const BrokerPath*) {
  using json::Field;
  using B = BrokerPath;
  return std::tuple{Field("heartbeat", &B::Heartbeat), Field("vmware", &B::Vmware), Field("datastore", &B::Datastore),
                    Field("service", &B::Service), Field("event", &B::Event), Field("performance", &B::Performance),
                    Field("sensor", &B::Sensor), Field("asset", &B::Asset), Field("systemstate", &B::Systemstate),
                    Field("hostsInventory", &B::HostsInventory), Field("relations", &B::Relations),
                    Field("hostsPerformance", &B::HostsPerformance), Field("action", &B::Action),
                    Field("performanceCounterBrokerPath", &B::GenericPerfBroker)};
}

constexpr auto JsonFields(const Watchdog*) {
  using json::Field;
  return std::tuple{Field("maxAttemptInterval", &Watchdog::MaxAttemptInterval),
                    Field("pingInterval", &Watchdog::PingInterval), Field("vcInterval", &Watchdog::VCInterval)};
}

// The file fills these members directly as numbers of seconds, whereas the environment supplies
// them as duration texts that SnapshotSeconds converts.
constexpr auto JsonFields(const BrokerName*) {
  using json::Field;
  using B = BrokerName;
  return std::tuple{Field("hostsInfo", &B::HostInfo), Field("datastore", &B::Datastore), Field("services", &B::Service),
                    Field("events", &B::Event), Field("sensors", &B::Sensor), Field("hostsInventory", &B::HostsInventory)};
}

// HostsInfo has no entry because it is a run-time pointer. Some JSON names differ from the member
// names that the environment names follow: "scriptTimeout" fills ExecutionTimeout, whose variable
// is VMWP_EXECUTIONTIMEOUT.
constexpr auto JsonFields(const Config*) {
  using json::Field;
  using C = Config;
  return std::tuple{Field("broadcastInterval", &C::BroadcastInterval),
                    Field("pluginPath", &C::PluginPath),
                    Field("agentPath", &C::AgentPath),
                    Field("brokerPath", &C::BrokerPath),
                    Field("connectRetryCount", &C::ConnectRetryCount),
                    Field("scriptTimeout", &C::ExecutionTimeout),
                    Field("requestTimeout", &C::RequestTimeout),
                    Field("logLevel", &C::LogLevel),
                    Field("logFilePath", &C::LogFile),
                    Field("maxLogFileSizeInMB", &C::LogMaxFileSize),
                    Field("oldLogFileToKeep", &C::LogKeepOldFiles),
                    Field("watchdog", &C::Watchdog),
                    Field("dbname", &C::DbName),
                    Field("enableSecDescOnNamedPipe", &C::EnableSecDescOnNamedPipe),
                    Field("enableRealTimeEvent", &C::EnableRealTimeEvent),
                    Field("snapshotIntervalInSecond", &C::SnapshotInterval),
                    Field("reconnectMaxInterval", &C::ReconnectMaxInterval),
                    Field("webFunctionName", &C::WebFunctionName),
                    Field("providerName", &C::ProviderName),
                    Field("webFunctionCallAttempt", &C::WebFunctionCallAttempt),
                    Field("allowUnverifiedHostCertificates", &C::AllowUnverifiedHostCertificates)};
}

namespace {

// --- environment binding --------------------------------------------------------------------

Error ParseBool(const std::string& v, bool& out) {
  // Only these exact spellings count: "tRUE", "yes", a padded " true" and an empty text are
  // errors, and `out` then keeps its value.
  static const char* t[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* f[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* s : t) if (v == s) { out = true; return {}; }
  for (const char* s : f) if (v == s) { out = false; return {}; }
  return Errorf("strconv.ParseBool: parsing %q: invalid syntax", v);
}

template <typename I>
Error ParseInt(const std::string& v, I& out) {
  // Accepts an optional sign followed by decimal digits, with no blanks or base prefix. `out` is
  // written only on success.
  if (v.empty()) return Errorf("strconv.ParseInt: parsing %q: invalid syntax", v);
  size_t i = 0;
  bool neg = false;
  if (v[0] == '-' || v[0] == '+') {
    neg = v[0] == '-';
    i = 1;
  }
  // A lone "-" or "+" has no digits and is refused here; the loop below would otherwise accept it
  // as 0.
  if (i == v.size()) return Errorf("strconv.ParseInt: parsing %q: invalid syntax", v);
  // Even "-0" is refused for an unsigned member. This also keeps the range check below from adding
  // 1 to the largest unsigned value, which would wrap to 0 and refuse nearly everything.
  if (std::is_unsigned_v<I> && neg) return Errorf("strconv.ParseUint: parsing %q: invalid syntax", v);
  unsigned long long acc = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return Errorf("strconv.ParseInt: parsing %q: invalid syntax", v);
    unsigned long long next = acc * 10 + static_cast<unsigned>(v[i] - '0');
    // Unsigned arithmetic wraps silently, so the step is undone to detect it. For
    // 18446744073709551616 the last digit wraps `next` to 0, and 0 / 10 differs from the previous
    // 1844674407370955161.
    if (next / 10 != acc) return Errorf("strconv.ParseInt: parsing %q: value out of range", v);
    acc = next;
  }
  // A negative number may be one larger in magnitude than a positive one: for long long,
  // 9223372036854775808 passes only with a minus sign.
  if (acc > static_cast<unsigned long long>(std::numeric_limits<I>::max()) + (neg ? 1ULL : 0ULL))
    return Errorf("strconv.ParseInt: parsing %q: value out of range", v);
  // The negation is done in unsigned arithmetic because the lowest value has no positive signed
  // counterpart: for an `acc` of 9223372036854775808, 0 - acc is the same bit pattern, and the
  // cast makes it -9223372036854775808.
  out = neg ? static_cast<I>(0 - acc) : static_cast<I>(acc);
  return {};
}

using Setter = std::function<Error(Config&, const std::string&)>;

// One overridable member with the variable names it is read from. Both names feed the same setter,
// whose error ends the load.
struct Binding {
  std::string derived;  // looked up first; converted to the member's type
  std::string env;      // the fixed Env name (texts only), may be empty
  Setter set;
};

// The setter factories capture a pointer to member rather than a record, so the table built once
// by Bindings works on whichever `Config` is being loaded.
Setter Text(std::string Config::*m) {
  return [m](Config& c, const std::string& v) { c.*m = v; return Error(); };
}
// Two member pointers are applied in turn: `g` picks the nested record inside the configuration,
// `m` the text inside that record.
template <typename G>
Setter GroupText(G Config::*g, std::string G::*m) {
  return [g, m](Config& c, const std::string& v) { (c.*g).*m = v; return Error(); };
}
// A malformed duration is not reported here. For the pauses it checks, NormalizeIntervals later
// empties such a text and warns, so a bad pause does not fail the load.
Setter Dur(DurationString Config::*m) {
  return [m](Config& c, const std::string& v) { c.*m = DurationString(v); return Error(); };
}
Setter WatchdogDur(DurationString Watchdog::*m) {
  return [m](Config& c, const std::string& v) { c.Watchdog.*m = DurationString(v); return Error(); };
}
Setter Bool(bool Config::*m) {
  return [m](Config& c, const std::string& v) { return ParseBool(v, c.*m); };
}
template <typename I>
Setter Int(I Config::*m) {
  return [m](Config& c, const std::string& v) { return ParseInt(v, c.*m); };
}
// Unlike the other duration setters, this one must parse at once because the member is a number,
// so a malformed text fails the load. Fractions of a second are cut off: "1m30s" gives 90, and
// half a second gives 0.
Setter SnapshotSeconds(long long BrokerName::*m) {
  return [m](Config& c, const std::string& v) {
    auto d = ParseDuration(v);
    if (!d) return d.error();
    c.SnapshotInterval.*m = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
    return Error();
  };
}

Error ParseIntervalMap(const std::string& v, std::map<std::string, DurationString>& out) {
  // Parses "key:value" items separated by commas, such as "a:30s,b:1m". The map is built aside and
  // moved in only when the whole text is good; it then replaces all entries from the file instead
  // of merging with them.
  std::map<std::string, DurationString> m;
  size_t start = 0;
  // `start` may equal the size after a trailing comma; substr then yields an empty item, which is
  // skipped, and the loop ends through the break.
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    std::string item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) {
      size_t colon = item.find(':');
      if (colon == std::string::npos) return Errorf("invalid map entry %q: want key:value", item);
      // The split is at the first colon, so further colons belong to the value. Blanks are kept as
      // part of key and value, and a repeated key keeps its last value.
      m[item.substr(0, colon)] = DurationString(item.substr(colon + 1));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  out = std::move(m);
  return {};
}

// The table is built on the first call and is constant afterwards. A new member can be set from
// the environment only once it has an entry here; LogLevel and HostsInfo have none.
const std::vector<Binding>& Bindings() {
  static const std::vector<Binding> b = [] {
    std::vector<Binding> v;
    auto top = [&](const char* name, const char* env, Setter s) {
      // A fixed name, when there is one, replaces the member name inside the derived name instead
      // of standing beside it.
      std::string derived = "VMWP_" + std::string(env && *env ? env : name);
      v.push_back({derived, env ? env : "", std::move(s)});
    };
    auto group = [&](const char* group, const char* name, const char* env, Setter s) {
      // With a fixed name the prefix appears twice: Hosts gives VMWP_PLUGINPATH_VMWP_HOSTS_PATH,
      // with VMWP_HOSTS_PATH as the fallback. Without one, Asset gives just VMWP_PLUGINPATH_ASSET.
      std::string derived = "VMWP_" + std::string(group) + "_" + std::string(env && *env ? env : name);
      v.push_back({derived, env ? env : "", std::move(s)});
    };
    top("BROADCASTINTERVAL", "", [](Config& c, const std::string& s) { return ParseIntervalMap(s, c.BroadcastInterval); });
    using P = PluginPath;
    group("PLUGINPATH", "HOSTS", "VMWP_HOSTS_PATH", GroupText(&Config::PluginPath, &P::Hosts));
    group("PLUGINPATH", "SHUTDOWN", "VMWP_SHUTDOWN_PATH", GroupText(&Config::PluginPath, &P::Shutdown));
    group("PLUGINPATH", "PERFORMANCE", "VMWP_PERFORMANCE_PATH", GroupText(&Config::PluginPath, &P::Performance));
    group("PLUGINPATH", "HOSTSERVICES", "VMWP_SERVICES_PATH", GroupText(&Config::PluginPath, &P::HostServices));
    group("PLUGINPATH", "EVENTS", "VMWP_EVENTS_PATH", GroupText(&Config::PluginPath, &P::Events));
    group("PLUGINPATH", "DATASTORES", "VMWP_DATASTORES_PATH", GroupText(&Config::PluginPath, &P::Datastores));
    group("PLUGINPATH", "SENSORS", "VMWP_SENSORS_PATH", GroupText(&Config::PluginPath, &P::Sensors));
    group("PLUGINPATH", "RELOADCONFIG", "VMWP_CONFIG_RELOAD_PATH", GroupText(&Config::PluginPath, &P::ReloadConfig));
    group("PLUGINPATH", "VALIDATECONNECTION", "", GroupText(&Config::PluginPath, &P::ValidateConnection));
    group("PLUGINPATH", "ASSET", "", GroupText(&Config::PluginPath, &P::Asset));
    group("PLUGINPATH", "SYSTEMSTATE", "", GroupText(&Config::PluginPath, &P::Systemstate));
    group("PLUGINPATH", "HOSTSINVENTORY", "", GroupText(&Config::PluginPath, &P::HostsInventory));
    group("PLUGINPATH", "RELATIONS", "", GroupText(&Config::PluginPath, &P::Relations));
    group("PLUGINPATH", "HOSTSPERFORMANCE", "", GroupText(&Config::PluginPath, &P::HostsPerformance));
    group("PLUGINPATH", "ACTION", "", GroupText(&Config::PluginPath, &P::Action));
    group("PLUGINPATH", "HOSTSUPDATE", "", GroupText(&Config::PluginPath, &P::HostsUpdate));
    group("PLUGINPATH", "GENERICPERF", "", GroupText(&Config::PluginPath, &P::GenericPerf));
    using A = AgentPath;
    group("AGENTPATH", "DATA", "VMWP_AGENT_DATA_PATH", GroupText(&Config::AgentPath, &A::Data));
    group("AGENTPATH", "REGISTRATION", "", GroupText(&Config::AgentPath, &A::Registration));
    group("AGENTPATH", "HEARTBEAT", "", GroupText(&Config::AgentPath, &A::Heartbeat));
    group("AGENTPATH", "WEBFUNCTION", "", GroupText(&Config::AgentPath, &A::WebFunction));
    using B = BrokerPath;
    const std::pair<const char*, std::string B::*> brokers[] = {
        {"HEARTBEAT", &B::Heartbeat}, {"VMWARE", &B::Vmware}, {"DATASTORE", &B::Datastore},
        {"SERVICE", &B::Service}, {"EVENT", &B::Event}, {"PERFORMANCE", &B::Performance},
        {"SENSOR", &B::Sensor}, {"ASSET", &B::Asset}, {"SYSTEMSTATE", &B::Systemstate},
        {"HOSTSINVENTORY", &B::HostsInventory}, {"RELATIONS", &B::Relations},
        {"HOSTSPERFORMANCE", &B::HostsPerformance}, {"ACTION", &B::Action},
        {"GENERICPERFBROKER", &B::GenericPerfBroker}};
    for (const auto& [name, m] : brokers) group("BROKERPATH", name, "", GroupText(&Config::BrokerPath, m));
    top("CONNECTRETRYCOUNT", "", Int(&Config::ConnectRetryCount));
    top("EXECUTIONTIMEOUT", "", Dur(&Config::ExecutionTimeout));
    top("REQUESTTIMEOUT", "", Dur(&Config::RequestTimeout));
    top("LOGFILE", "", Text(&Config::LogFile));
    top("LOGMAXFILESIZE", "", Int(&Config::LogMaxFileSize));
    top("LOGKEEPOLDFILES", "", Int(&Config::LogKeepOldFiles));
    // The fixed names do not mirror the members: VMWP_WATCHDOG_PING_TIMEOUT sets PingInterval, and
    // VMWP_WATCHDOG_ON_ERROR_INTERVAL sets VCInterval.
    group("WATCHDOG", "MAXATTEMPTINTERVAL", "VMWP_WATCHDOG_MAX_INTERVAL", WatchdogDur(&Watchdog::MaxAttemptInterval));
    group("WATCHDOG", "PINGINTERVAL", "VMWP_WATCHDOG_PING_TIMEOUT", WatchdogDur(&Watchdog::PingInterval));
    group("WATCHDOG", "VCINTERVAL", "VMWP_WATCHDOG_ON_ERROR_INTERVAL", WatchdogDur(&Watchdog::VCInterval));
    top("DBNAME", "", Text(&Config::DbName));
    top("ENABLESECDESCONNAMEDPIPE", "", Bool(&Config::EnableSecDescOnNamedPipe));
    top("ENABLEREALTIMEEVENT", "", Bool(&Config::EnableRealTimeEvent));
    using N = BrokerName;
    const std::pair<const char*, long long N::*> snaps[] = {
        {"HOSTINFO", &N::HostInfo}, {"DATASTORE", &N::Datastore}, {"SERVICE", &N::Service},
        {"EVENT", &N::Event},       {"SENSOR", &N::Sensor},       {"HOSTSINVENTORY", &N::HostsInventory}};
    // These variables take duration texts: VMWP_SNAPSHOTINTERVAL_EVENT set to "90s" stores 90.
    for (const auto& [name, m] : snaps) group("SNAPSHOTINTERVAL", name, "", SnapshotSeconds(m));
    top("RECONNECTMAXINTERVAL", "", Dur(&Config::ReconnectMaxInterval));
    top("WEBFUNCTIONNAME", "", Text(&Config::WebFunctionName));
    top("PROVIDERNAME", "", Text(&Config::ProviderName));
    top("WEBFUNCTIONCALLATTEMPT", "", Int(&Config::WebFunctionCallAttempt));
    top("ALLOWUNVERIFIEDHOSTCERTIFICATES", "", Bool(&Config::AllowUnverifiedHostCertificates));
    return v;
  }();
  return b;
}

// Applies the table to a record that is not yet published. The first bad value stops the loop,
// leaving earlier overrides in place, so the caller must discard the record on error.
Error BindEnv(Config& c) {
  for (const auto& b : Bindings()) {
    const char* derived = std::getenv(b.derived.c_str());
    // A variable that is set but empty still counts: it clears a text member and is an error for a
    // number or a boolean.
    if (derived != nullptr) {
      if (Error e = b.set(c, derived); e) return Wrap(e, "failed to read env vars");
      // The derived name wins; the fixed name is not even looked up, so a bad value there goes
      // unnoticed while the derived one is set.
      continue;
    }
    if (!b.env.empty()) {
      if (const char* v = std::getenv(b.env.c_str()); v != nullptr) {
        if (Error e = b.set(c, v); e) return Wrap(e, "failed to read env vars");
      }
    }
  }
  return {};
}

// Guards RememberedPath(), which must be read or written only while this is held. Both are
// function-local statics, created on first use, so they do not depend on the initialisation order
// of other files.
std::mutex& PathMu() {
  static std::mutex m;
  return m;
}
std::string& RememberedPath() {
  static std::string p;
  return p;
}

// A decoding error of the file as the operator reads it: `configuration member "watchdog":
// want an object, got a string`, or `configuration: want an object, got a list` for the whole
// document.
Error ConfigError(const Error& e) {
  const std::string text = e.Text();
  // rfind from position 0 can match only at the start, so this tests for a prefix; "member "
  // further on in the text does not count.
  if (text.rfind("member ", 0) == 0) return Error::New("configuration " + text);
  return Error::New("configuration: " + text);
}

// Every served path must be a template the plugin server's router accepts; a refused one would
// otherwise leave the plugin without that route.
Error CheckRoutes(const PluginPath& p) {
  // The keys are the JSON names, so an error points at the member as the file spells it. A new
  // served path needs an entry here as well, or a bad template is not caught during the load.
  const std::pair<const char*, const std::string*> routes[] = {
      {"hosts", &p.Hosts},
      {"shutdown", &p.Shutdown},
      {"performance", &p.Performance},
      {"host_services", &p.HostServices},
      {"events", &p.Events},
      {"datastores", &p.Datastores},
      {"sensors", &p.Sensors},
      {"reloadConfig", &p.ReloadConfig},
      {"validateConnection", &p.ValidateConnection},
      {"asset", &p.Asset},
      {"systemstate", &p.Systemstate},
      {"hostsInventory", &p.HostsInventory},
      {"relations", &p.Relations},
      {"hostsPerformance", &p.HostsPerformance},
      {"action", &p.Action},
      {"hostsUpdate", &p.HostsUpdate},
  };
  for (const auto& [key, path] : routes) {
    // Each path gets a fresh router, so the verdict depends on that template alone and not on the
    // ones checked before it.
    protocol::Router probe;
    if (Error e = probe.Add(*path, 0); e) {
      return Errorf("configuration member %q: not a usable request path: %s", "pluginPath." + std::string(key), e);
    }
  }
  return {};
}

// A warning for a "logLevel" that names no level (the level itself is then INFO). The value is
// not repeated: whatever the file holds there stays out of the log.
void CheckLogLevel(const nlohmann::json& doc, std::vector<std::string>& warnings) {
  if (!doc.is_object()) return;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // The key matches in any letter case, and the warning repeats it as the file spells it. A null
    // value passes without a warning.
    if (!EqualFold(it.key(), "logLevel") || it.value().is_null()) continue;
    if (!logger::NamesLevel(it.value().dump())) {
      warnings.push_back(Sprintf("configuration member %q names no log level (OFF, FATAL, ERROR, WARN, INFO, DEBUG or "
                                 "TRACE); INFO applies",
                                 it.key()));
    }
  }
}

// Builds a new record from the defaults each time, so a member removed from the file returns to
// its default on a reload instead of keeping the previous value. `warnings_out` is written only
// when the load succeeds.
Result<std::shared_ptr<const Config>> LoadFrom(const std::string& path, std::vector<std::string>* warnings_out) {
  // The cleaning is purely textual: "conf/../a.json" becomes "a.json" without consulting the file
  // system or resolving links.
  std::string cleaned = path.empty() ? path : std::filesystem::path(path).lexically_normal().string();
  auto text = json::ReadWholeFile(cleaned);
  if (!text) {
    // The system's read error, unchanged (the exception record's inner error).
    Error inner = text.error().GetInnerError();
    return inner ? inner : text.error();
  }
  auto cfg = std::make_shared<Config>();
  // The whole file is one JSON value: text after it is refused like any other syntax error.
  // The parser's errors name the line and column, never the text (a password may be in it).
  auto parsed = json::detail::ParseText(*text, false);
  if (!parsed) return Errorf("configuration file %s: %s", cleaned, parsed.error());
  if (!parsed->is_object()) return ConfigError(json::TypeError(*parsed, nullptr, "an object"));
  if (Error e = json::FromValue(*parsed, *cfg); e) return ConfigError(e);
  // The environment must be bound after decoding, or the file would overwrite it, and before the
  // checks below, which have to see the final values.
  if (Error e = BindEnv(*cfg); e) return e;
  if (Error e = CheckRoutes(cfg->PluginPath); e) return e;
  std::vector<std::string> warnings;
  // The check needs the parsed document because the decoded record no longer shows whether INFO
  // was written or substituted.
  CheckLogLevel(*parsed, warnings);
  for (auto& w : NormalizeIntervals(*cfg)) warnings.push_back(std::move(w));
  if (warnings_out != nullptr) {
    *warnings_out = std::move(warnings);
  } else {
    // The warning is passed as an argument, not as the format, so a percent sign in a member name
    // is printed literally.
    for (const auto& w : warnings) log::Handle().Warn("", "%s", w);
  }
  // From here on other threads may hold the record, so changes to `cfg` must come before this
  // call.
  sConfig().ReplaceConfig(cfg);
  return sConfig().Get();
}

}  // namespace

// The path is stored before the file is read, so it is what Reload uses even when this load fails.
// The lock covers only the copy and is not held during file access.
Result<std::shared_ptr<const Config>> Load(const std::string& path, std::vector<std::string>* warnings) {
  {
    std::lock_guard<std::mutex> lk(PathMu());
    RememberedPath() = path;
  }
  return LoadFrom(path, warnings);
}

// Before the first Load the remembered path is empty and is passed on as it is.
Result<std::shared_ptr<const Config>> Reload(std::vector<std::string>* warnings) {
  std::string path;
  {
    std::lock_guard<std::mutex> lk(PathMu());
    path = RememberedPath();
  }
  return LoadFrom(path, warnings);
}

namespace {

// Why `text` cannot be a loop's pause, or nothing when it can. A zero or negative pause would
// repeat the loop without rest; one longer than the limit would overflow a clock reading plus
// the pause and come out as no pause at all.
std::optional<std::string> UnusablePause(const DurationString& text) {
  auto d = text.ToDuration();
  // A text that does not parse could hold anything, so this reason leaves it out; the reasons
  // below quote the text because it is known to be a duration.
  if (!d) return std::string("is not a duration text (such as 90s or 1h30m)");
  if (*d <= Duration::zero()) return Sprintf("is %q, zero or negative, which would repeat without a pause", text.str());
  if (*d > kLongestPause) return Sprintf("is %q, longer than %s", text.str(), FormatDuration(kLongestPause));
  return std::nullopt;
}

}  // namespace

// Changes the record in place, so it must run before publication. VCInterval, ExecutionTimeout and
// RequestTimeout are left as they are.
std::vector<std::string> NormalizeIntervals(Config& c) {
  std::vector<std::string> warnings;
  auto check = [&](const std::string& member, DurationString& text) {
    if (text.empty()) return;
    if (auto why = UnusablePause(text)) {
      warnings.push_back(Sprintf("configuration member %q %s; the default applies", member, *why));
      text = DurationString();
    }
  };
  check("watchdog.pingInterval", c.Watchdog.PingInterval);
  check("watchdog.maxAttemptInterval", c.Watchdog.MaxAttemptInterval);
  check("reconnectMaxInterval", c.ReconnectMaxInterval);
  // Entries are visited in key order and named by key, such as "broadcastInterval.events". An
  // unusable entry stays in the map with an empty text.
  for (auto& [name, text] : c.BroadcastInterval) check("broadcastInterval." + name, text);
  return warnings;
}

// The lock covers only the copying of the pointer. The caller's copy keeps its record alive across
// later replacements; before the first successful load the result is null.
std::shared_ptr<const Config> CfgSrv::Get() const {
  MutexLock lk(mu_);
  return cfg_;
}

// The old record is released here and destroyed once the last reader drops it. A reader that needs
// consistent values should keep one record instead of calling Get again for each member.
void CfgSrv::ReplaceConfig(std::shared_ptr<const Config> cfg) {
  MutexLock lk(mu_);
  cfg_ = std::move(cfg);
}

CfgSrv& sConfig() {
  static CfgSrv holder;
  return holder;
}

// Returned by reference so that a caller can assign another provider. No lock guards the value, so
// an assignment must not overlap a call.
PipeConfigProvider& GetPipeConfig() {
  static PipeConfigProvider provider = [] {
    PipeConfig pc;
    // The configuration is read when the provider runs, not when it is created, so a reload
    // affects the next pipe settings requested. With nothing loaded yet, or with the option off,
    // the PipeConfig defaults remain.
    auto cfg = sConfig().Get();
    if (cfg && cfg->EnableSecDescOnNamedPipe) pc.SecurityDescriptor = kLocalSystemOnlySDDL;
    return pc;
  };
  return provider;
}

}  // namespace vmwp::config
