// The vSphere Web Services client: a logged-in SOAP 1.1 session with an ESXi host or a vCenter
// server, and the operations the plugin calls on it.
//
//   auto url = vsphere::SdkURL("10.0.0.5", user, password);
//   auto c = vsphere::Client::Connect(ctx, *url, {.Insecure = cfg.allowUnverifiedHostCertificates});
//   if (!c) return c.error();
//   auto view = (*c)->CreateContainerView(ctx, (*c)->Content().RootFolder, {"HostSystem"}, true);
//   auto hosts = (*c)->RetrieveView(ctx, *view, "HostSystem", {"summary", "config"});
//   (void)(*c)->DestroyView(ctx, *view);
//
// Connecting reads the service content (RetrieveServiceContent) and logs in (SessionManager
// Login) with the user-info credentials of the SDK URL. The session cookie (vmware_soap_session)
// is kept by the client and sent with every call. Destroying a Client that is still logged in
// logs it out (best effort, bounded by a short time limit), so no session is left behind;
// `Logout` does it explicitly.
//
// Errors: SOAP faults become errors whose text is "<faultcode>: <faultstring>" (for example
// "ServerFaultCode: The session is not authenticated." once the session is lost) and whose
// Fault() is the fault type of the detail ("NotAuthenticated"; see IsNotAuthenticated); transport
// failures, non-XML answers and HTML error pages become errors naming the redacted URL and the
// HTTP status. No error text or log line carries the user name or password: every text taken
// from an answer (fault strings, task fault messages) has them removed, also when the server
// echoes the login request.
//
// Time limits: every call is bounded by Options::CallTimeout (WaitForUpdatesEx by its wait time
// plus that limit) and runs under the Context it is given; cancelling the Context aborts the
// call in flight.
//
// Asynchronous calls: WaitForUpdatesExAsync makes its call on the I/O core (Options::Async)
// without holding a thread for the wait.
//
// Thread-safety: a Client is safe for concurrent calls from any number of threads; calls run in
// parallel on separate connections that share the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/context.h"
#include "common/runtime/result.h"
#include "common/runtime/timeutil.h"
#include "vsphere/http.h"
#include "vsphere/url.h"
#include "vsphere/value.h"
#include "vsphere/xml_escape.h"

namespace vmwp::logger {
class Log;
}

namespace vmwp::vsphere {

struct ServiceContent;
class AsyncHttpsClient;

struct Options {
  // Skip certificate and host-name verification (configuration allowUnverifiedHostCertificates).
  bool Insecure = false;
  // Limit of one SOAP call (connect included). Login and RetrieveServiceContent get at most
  // 30 s of it; WaitForUpdatesEx gets its wait on top.
  Duration CallTimeout = std::chrono::seconds(60);
  Duration ConnectTimeout = std::chrono::seconds(30);
  // Limit of a logout (explicit, or made when a logged-in Client is destroyed): short, so that
  // a stop that logs out every session it holds ends in time also when a server is slow.
  Duration LogoutTimeout = std::chrono::seconds(3);
  // Optional: debug lines about logins, logouts and failed calls (never with credentials).
  logger::Log* Log = nullptr;
  // Optional: the transport (tests give recorded answers); default: an HttpsClient of the
  // Client's own with ConnectTimeout.
  std::shared_ptr<RoundTripper> Transport;
  // Optional: the transport of the asynchronous calls (WaitForUpdatesExAsync), borrowed; it
  // must outlive the Client. Without it those calls fail at once.
  AsyncHttpsClient* Async = nullptr;
  // Optional: the server's service content as an earlier connection to the same server read it
  // moments ago. The connection then logs in without reading it again (it describes the server,
  // not a session, and is the same for every user).
  std::shared_ptr<const ServiceContent> Content;
};

// ServiceContent.about
struct AboutInfo {
  std::string Name, FullName, Vendor, Version, Build, LocaleVersion, LocaleBuild, OsType,
      ProductLineId, ApiType, ApiVersion, InstanceUuid, LicenseProductName, LicenseProductVersion;
};

// The service content read at connection time.
struct ServiceContent {
  AboutInfo About;
  ManagedObjectReference RootFolder, PropertyCollector, ViewManager, Setting, UserDirectory,
      SessionManager, AuthorizationManager, PerfManager, EventManager, TaskManager, AccountManager,
      DiagnosticManager, LicenseManager, SearchIndex, FileManager, VirtualDiskManager,
      CustomFieldsManager, OvfManager;
  Value Raw;  // the whole returnval, for anything not listed above
};

// --- Property collector specifications ------------------------------------------------------

// A traversal step. `SelectSet` names other traversal specs (of the same ObjectSpec) to apply
// to the objects reached, which makes recursive walks possible.
struct TraversalSpec {
  std::string Name;
  std::string Type;  // managed-object type the step starts from ("ContainerView")
  std::string Path;  // property to follow ("view")
  bool Skip = false;
  std::vector<std::string> SelectSet;
};

struct ObjectSpec {
  ManagedObjectReference Obj;
  bool Skip = false;
  std::vector<TraversalSpec> SelectSet;
};

struct PropertySpec {
  std::string Type;
  bool All = false;
  std::vector<std::string> PathSet;
};

struct PropertyFilterSpec {
  std::vector<PropertySpec> PropSet;
  std::vector<ObjectSpec> ObjectSet;
  bool ReportMissingObjectsInResults = false;
};

struct RetrieveOptions {
  // Objects per page (RetrieveOptions.maxObjects); 0 leaves it to the server (vCenter: 100).
  int32_t MaxObjects = 0;
  // The parts of the requested properties that the caller reads, as paths ("config.network",
  // "config.service"); empty reads everything. A property with read paths below it keeps only
  // the fields on those paths (each read path whole, with everything under it); its other
  // fields are skipped while the answer is read, as if the server had not sent them, which
  // saves the reading of large properties such as a host's "config". Properties without read
  // paths below them are read whole. The request itself is unchanged.
  std::vector<std::string> Read;
};

// --- Performance manager --------------------------------------------------------------------

struct PerfCounterInfo {
  int32_t Key = 0;
  std::string Group, Name, Rollup;  // "cpu", "usage", "average"
  std::string Unit;                 // unitInfo.key ("percent", "kiloBytes")
  std::string StatsType;            // "rate", "absolute", "delta"
  int32_t Level = 0;
  // group.name.rollup ("cpu.usage.average")
  std::string FullName() const { return Group + "." + Name + "." + Rollup; }
};

struct PerfMetricId {
  int32_t CounterId = 0;
  std::string Instance;  // "" for the aggregate, "*" for all instances
};

struct PerfQuerySpec {
  ManagedObjectReference Entity;
  std::optional<Time> StartTime, EndTime;
  std::optional<int32_t> MaxSample;
  std::vector<PerfMetricId> MetricId;
  std::optional<int32_t> IntervalId;
  std::string Format;  // "" (server default) or "normal"; "csv" answers are not read
};

struct PerfSampleInfo {
  Time Timestamp;
  int32_t Interval = 0;
};

struct PerfMetricSeries {
  PerfMetricId Id;
  std::vector<int64_t> Values;
};

struct PerfEntityMetric {
  ManagedObjectReference Entity;
  std::vector<PerfSampleInfo> SampleInfo;
  std::vector<PerfMetricSeries> Series;
};

// --- Events ---------------------------------------------------------------------------------

struct EventFilterSpec {
  std::optional<ManagedObjectReference> Entity;
  std::string Recursion = "all";  // with Entity: "self", "children", "all"
  std::optional<Time> BeginTime, EndTime;
  std::vector<std::string> EventTypeId;
  std::vector<std::string> Category;
  std::optional<int32_t> MaxCount;
  bool DisableFullMessage = false;
};

// --- Updates --------------------------------------------------------------------------------

struct PropertyChange {
  std::string Name;
  std::string Op;  // "add", "remove", "assign", "indirectRemove"
  Value Val;       // absent for removals
};

struct ObjectUpdate {
  std::string Kind;  // "modify", "enter", "leave"
  ManagedObjectReference Obj;
  std::vector<PropertyChange> ChangeSet;
  std::vector<MissingProperty> MissingSet;
};

struct PropertyFilterUpdate {
  ManagedObjectReference Filter;
  std::vector<ObjectUpdate> ObjectSet;
};

struct UpdateSet {
  std::string Version;
  bool Truncated = false;
  std::vector<PropertyFilterUpdate> FilterSet;
};

struct WaitOptions {
  std::optional<int32_t> MaxWaitSeconds;  // unset: wait until something changes
  std::optional<int32_t> MaxObjectUpdates;
};

// --- Tasks ----------------------------------------------------------------------------------

struct TaskInfo {
  ManagedObjectReference Task;
  std::string State;        // "queued", "running", "success", "error"
  std::string ErrorMessage; // info.error.localizedMessage (or the fault type when empty)
  std::string FaultType;    // xsi:type of info.error.fault
  Value Result;             // info.result
};

// Answer of a raw method invocation: every <returnval> element of the response, in order.
struct InvokeResult {
  std::vector<Value> Returns;
  Value First() const { return Returns.empty() ? Value() : Returns.front(); }
};

// Bounds of one paged property retrieval, far above any real inventory (a vCenter answers 100
// objects a page unless asked otherwise).
inline constexpr int kMaxRetrievePages = 2000;
inline constexpr size_t kMaxRetrieveObjects = 200000;
// Bounds of one event collection (CollectEvents): pages and events.
inline constexpr int kMaxEventPages = 1000;
inline constexpr size_t kMaxCollectedEvents = 100000;

class Client {
 public:
  // Connects to the SDK URL: reads the service content and logs in with the URL's user-info
  // credentials (a URL without user-info stays logged out). Error texts never carry them.
  static Result<std::unique_ptr<Client>> Connect(const Context& ctx, const Url& sdk_url, Options options = {});
  // As above, from URL text (https://user:pass@host/sdk, user-info percent-escaped).
  static Result<std::unique_ptr<Client>> Connect(const Context& ctx, std::string_view sdk_url, Options options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The SDK URL, credentials removed (%v shows the redacted form in any case).
  const Url& URL() const { return url_; }
  // Host part of the SDK URL (with port when given): the address connected to.
  const std::string& Host() const { return url_.Host; }
  const ServiceContent& Content() const { return *content_; }
  // The same, to keep for later connections to this server (Options::Content).
  std::shared_ptr<const ServiceContent> SharedContent() const { return content_; }
  const AboutInfo& About() const { return content_->About; }
  // True when the endpoint reports about.apiType "VirtualCenter" (exact).
  bool IsVC() const { return content_->About.ApiType == "VirtualCenter"; }
  // API version used on the wire (SOAPAction "urn:vim25/<version>").
  std::string APIVersion() const;
  bool LoggedIn() const { return logged_in_.load(); }

  // --- Session ---
  // Logs in again with the URL's credentials (after a lost session).
  Error Login(const Context& ctx);
  // Ends the session. Safe to call twice; the destructor calls it when still logged in.
  Error Logout(const Context& ctx);

  // --- Raw invocation, for methods without a wrapper ---
  // `args_xml` is the already encoded argument elements after _this (see XmlEscape).
  Result<InvokeResult> Invoke(const Context& ctx, std::string_view method, const ManagedObjectReference& self,
                              std::string_view args_xml = {}, Duration timeout = Duration{0});

  // --- Views ---
  Result<ManagedObjectReference> CreateContainerView(const Context& ctx, const ManagedObjectReference& container,
                                                     const std::vector<std::string>& types, bool recursive);
  Result<ManagedObjectReference> CreateListView(const Context& ctx, const std::vector<ManagedObjectReference>& objs);
  Error DestroyView(const Context& ctx, const ManagedObjectReference& view);

  // --- Property retrieval (RetrievePropertiesEx + ContinueRetrievePropertiesEx) ---
  // All pages, concatenated in server order. An abandoned paging (error, cancellation) is
  // cancelled on the server (CancelRetrievePropertiesEx). A server that repeats a continuation
  // token, or pages past kMaxRetrievePages pages or kMaxRetrieveObjects objects, ends the
  // retrieval with an error naming it; the pages read are charged to the answer budget until
  // the result is returned.
  Result<std::vector<ObjectContent>> RetrieveProperties(const Context& ctx, const PropertyFilterSpec& spec,
                                                        RetrieveOptions options = {});
  // `paths` of every object of type `type` in a (container or list) view. Empty `paths` reads
  // all properties.
  Result<std::vector<ObjectContent>> RetrieveView(const Context& ctx, const ManagedObjectReference& view,
                                                  std::string_view type, const std::vector<std::string>& paths,
                                                  RetrieveOptions options = {});
  // `paths` of the given objects (all of one type or not), in the order the server returns them.
  Result<std::vector<ObjectContent>> Retrieve(const Context& ctx, const std::vector<ManagedObjectReference>& objs,
                                              const std::vector<std::string>& paths);
  // `paths` of one object. A missing object is an error.
  Result<ObjectContent> RetrieveOne(const Context& ctx, const ManagedObjectReference& obj,
                                    const std::vector<std::string>& paths);

  // --- Property filters and updates ---
  // A private property collector (so concurrent waiters on one session do not share filters).
  Result<ManagedObjectReference> CreatePropertyCollector(const Context& ctx);
  Error DestroyPropertyCollector(const Context& ctx, const ManagedObjectReference& collector);
  // `collector` zero: the session's property collector.
  Result<ManagedObjectReference> CreateFilter(const Context& ctx, const ManagedObjectReference& collector,
                                              const PropertyFilterSpec& spec, bool partial_updates);
  Error DestroyPropertyFilter(const Context& ctx, const ManagedObjectReference& filter);
  // One WaitForUpdatesEx call. Empty version: the first call (full state). Returns nullopt when
  // MaxWaitSeconds passed without a change; pass the returned Version to the next call.
  Result<std::optional<UpdateSet>> WaitForUpdatesEx(const Context& ctx, const ManagedObjectReference& collector,
                                                    const std::string& version, const WaitOptions& options);
  // The same call, made on the asynchronous transport (Options::Async): the same request, the
  // same reading of the answer, the same limit. Returns at once; `done` gets what
  // WaitForUpdatesEx would return, exactly once, on the I/O core's thread (it must not block:
  // hand slow work to the pool). Cancelling `ctx` ends the call at once. The Client must outlive
  // the call: cancel and wait for `done` before destroying it.
  using WaitCallback = std::function<void(Result<std::optional<UpdateSet>>)>;
  void WaitForUpdatesExAsync(const Context& ctx, const ManagedObjectReference& collector, const std::string& version,
                             const WaitOptions& options, WaitCallback done);
  Error CancelWaitForUpdates(const Context& ctx, const ManagedObjectReference& collector);

  // --- Performance manager ---
  // The perfCounter list of the performance manager.
  Result<std::vector<PerfCounterInfo>> PerfCounters(const Context& ctx);
  // QueryPerf. Entities without samples are left out by the server.
  Result<std::vector<PerfEntityMetric>> QueryPerf(const Context& ctx, const std::vector<PerfQuerySpec>& specs);

  // --- Event manager and history collectors ---
  Result<ManagedObjectReference> CreateCollectorForEvents(const Context& ctx, const EventFilterSpec& filter);
  Error SetCollectorPageSize(const Context& ctx, const ManagedObjectReference& collector, int32_t size);
  Error RewindCollector(const Context& ctx, const ManagedObjectReference& collector);
  Error ResetCollector(const Context& ctx, const ManagedObjectReference& collector);
  // Events are data objects whose Type() is the event type ("VmPoweredOnEvent").
  Result<std::vector<Value>> ReadNextEvents(const Context& ctx, const ManagedObjectReference& collector, int32_t max_count);
  Result<std::vector<Value>> ReadPreviousEvents(const Context& ctx, const ManagedObjectReference& collector, int32_t max_count);
  // The collector's latestPage property, newest first.
  Result<std::vector<Value>> LatestPage(const Context& ctx, const ManagedObjectReference& collector);
  Error DestroyCollector(const Context& ctx, const ManagedObjectReference& collector);
  // Creates a collector for `filter`, rewinds it, reads every page of at most `page_size`
  // events in order, and destroys the collector (also on failure). Collectors outlive sessions,
  // so each one is destroyed. A page holding only events already read (a server that answers
  // the same page again), or more than kMaxEventPages pages or kMaxCollectedEvents events, ends
  // the collection with an error naming the server.
  Result<std::vector<Value>> CollectEvents(const Context& ctx, const EventFilterSpec& filter, int32_t page_size = 100);
  // Follows new events: a history collector for `filter` with `page_size` events per page, its
  // latestPage watched through WaitForUpdatesEx on a private property collector. `handler` gets
  // the events new since its previous call, newest first (never an empty list); the first call
  // gets the latest page as it stands. Returns when `ctx` is cancelled (no error), when the handler returns an
  // error, or on a failure of the server calls. Everything created is destroyed on return.
  Error TailEvents(const Context& ctx, const EventFilterSpec& filter, int32_t page_size,
                   const std::function<Error(const std::vector<Value>& events)>& handler);

  // --- License manager ---
  // The LicenseManager's "licenses" list (LicenseManagerLicenseInfo objects).
  Result<std::vector<Value>> Licenses(const Context& ctx);
  // The LicenseManager's licenseAssignmentManager (zero reference on ESXi hosts that have none).
  Result<ManagedObjectReference> LicenseAssignmentManager(const Context& ctx);
  // QueryAssignedLicenses on the assignment manager; empty `entity_id` lists all assignments
  // (LicenseAssignmentManagerLicenseAssignment objects).
  Result<std::vector<Value>> QueryAssignedLicenses(const Context& ctx, const ManagedObjectReference& manager,
                                                   std::string_view entity_id = {});

  // --- Virtual machines and tasks ---
  Result<ManagedObjectReference> PowerOnVMTask(const Context& ctx, const ManagedObjectReference& vm);
  Result<ManagedObjectReference> PowerOffVMTask(const Context& ctx, const ManagedObjectReference& vm);
  Result<ManagedObjectReference> SuspendVMTask(const Context& ctx, const ManagedObjectReference& vm);
  Error ShutdownGuest(const Context& ctx, const ManagedObjectReference& vm);
  Error RebootGuest(const Context& ctx, const ManagedObjectReference& vm);
  // Reads the task's info until it is "success" or "error" (pauses grow from 100 ms to 1 s).
  // A task that ends in "error" gives an error whose text is the fault's localizedMessage (or
  // its fault type when the message is empty); the TaskInfo is returned on success.
  Result<TaskInfo> WaitForTask(const Context& ctx, const ManagedObjectReference& task);
  // The three power operations with their task awaited.
  Error PowerOnVM(const Context& ctx, const ManagedObjectReference& vm);
  Error PowerOffVM(const Context& ctx, const ManagedObjectReference& vm);
  Error SuspendVM(const Context& ctx, const ManagedObjectReference& vm);

  struct Impl;

 private:
  Client(Url url, Options options);
  Error Init(const Context& ctx);
  // The limit of a WaitForUpdatesEx call with `options`.
  Duration WaitLimit(const WaitOptions& options) const;

  Url url_;  // keeps the credentials for Login; printing shows the redacted form
  Options options_;
  std::shared_ptr<const ServiceContent> content_;  // never null; shared with later connections
  std::atomic<bool> logged_in_{false};
  std::unique_ptr<Impl> impl_;
};

// A call of a session the server no longer knows (it expired, an administrator ended it, the
// server restarted): the SOAP fault type NotAuthenticated, in whatever language its text is.
bool IsNotAuthenticated(const Error& err);
// A login refused for its credentials: the SOAP fault type InvalidLogin.
bool IsInvalidLogin(const Error& err);

// Reads a SOAP response body: the <returnval> elements of the body's first element, or the
// SOAP fault as an error ("<faultcode>: <faultstring>"). Non-XML text gives an error. Exposed
// for recorded-response tests.
Result<InvokeResult> ParseSoapResponse(std::string body);

}  // namespace vmwp::vsphere
