// Internal: the state a Client shares between its calls (transport, session cookie, wire
// version, the scrubber of its credentials) and the one path every SOAP call takes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "common/logger/logger.h"
#include "common/runtime/thread_annotations.h"
#include "vsphere/async_http.h"
#include "vsphere/client.h"
#include "vsphere/internal/scrub.h"

namespace vmwp::vsphere {

struct Client::Impl {
  Impl(std::string_view user, std::string_view password) : scrub(user, password) {}

  std::shared_ptr<RoundTripper> rt;
  AsyncHttpsClient* async = nullptr;  // borrowed; the asynchronous calls' transport
  Url endpoint;  // the SDK URL without user-info
  bool insecure = false;
  Duration call_timeout{};
  logger::Log* log = nullptr;
  // Removes the connection's credentials from every error text built from an answer.
  const detail::Scrubber scrub;

  // Sends one call and reads its answer. `fault`, when given, tells whether a failure was a
  // SOAP fault of the server. `timeout` zero: the call limit of the options. `read`: the
  // property paths the caller reads of a retrieval's answer (RetrieveOptions::Read). The
  // answer's share of the answer budget goes back once it is parsed, or into `keep` when given
  // (a paged read keeps its pages charged until it returns).
  Result<InvokeResult> Call(const Context& ctx, std::string_view method, const ManagedObjectReference& self,
                            std::string_view args, Duration timeout = Duration{0}, bool* fault = nullptr,
                            const std::vector<std::string>* read = nullptr, AnswerBudget::Charge* keep = nullptr);
  // The same call made on the asynchronous transport: `done` gets what Call would return, on
  // the transport's thread. The Impl must outlive the call.
  void CallAsync(const Context& ctx, std::string_view method, const ManagedObjectReference& self, std::string_view args,
                 Duration timeout, std::function<void(Result<InvokeResult>)> done);
  // A call whose answer carries nothing but success.
  Error CallVoid(const Context& ctx, std::string_view method, const ManagedObjectReference& self,
                 std::string_view args = {});

  std::string Version();
  void SetVersion(std::string version);
  void ForgetSession();

  template <typename... A>
  void Debug(std::string_view fmt, const A&... a) {
    if (log) log->Debug("", fmt, a...);
  }

 private:
  // The request of a call, and what its answer comes to (both shared by Call and CallAsync).
  HttpRequest BuildCall(std::string_view method, const ManagedObjectReference& self, std::string_view args,
                        Duration timeout);
  Result<InvokeResult> ReadAnswer(std::string_view method, Result<HttpResponse> resp, bool* fault,
                                  const std::vector<std::string>* read, AnswerBudget::Charge* keep);
  void KeepCookies(const HttpResponse& resp);
  std::string CookieHeader();

  Mutex mu_;
  std::map<std::string, std::string> cookies_ GUARDED_BY(mu_);  // name -> "name=value"
  std::string version_ GUARDED_BY(mu_);
};

}  // namespace vmwp::vsphere
