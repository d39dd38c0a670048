// Test helper: runs the vSphere simulator launcher (tools/vsphere-sim) as a child process.
//
//   vmwp::testing::VsphereSimOptions opts;
//   opts.model = "vcenter";
//   opts.hosts = 2;
//   auto sim = vmwp::testing::VsphereSim::Start(opts);
//   ASSERT_TRUE(sim.ok()) << sim.error().Text();
//   (*sim)->URL();          // https://127.0.0.1:PORT/sdk
//   (*sim)->HostPort();     // 127.0.0.1:PORT   (an address of a managed-host record)
//   (*sim)->SessionCount(); // open login sessions
//
// The simulator listens on 127.0.0.1 with a free port and a fresh ECDSA certificate for
// 127.0.0.1, localhost and the machine's host name. Start() makes that certificate trusted for the whole test process:
// SSL_CERT_FILE is pointed at a new bundle file holding the certificates of every simulator
// started so far (a new path each time, so no TLS library keeps serving a stale copy). Start
// simulators before the test starts threads of its own (setenv is not thread-safe); a simulator
// restarted with a certificate already trusted (--tls-dir) leaves the environment alone and may
// be started at any time.
//
// The destructor stops the simulator (SIGTERM, then SIGKILL after 10 s) and waits for it. If the
// test process dies first, the launcher notices its closed stdin and exits by itself.
//
// The launcher's path comes from the compile definition VMWP_VSPHERE_SIM_PATH; the environment
// variable VMWP_VSPHERE_SIM overrides it.
//
// Thread-safety: the query and control operations may be called from any thread; Start and
// destruction belong to the test's main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/runtime/error.h"
#include "common/runtime/result.h"

namespace vmwp::testing {

struct VsphereSimOptions {
  std::string model = "esx";  // "esx" or "vcenter"
  int hosts = -1;             // standalone hosts per datacenter (vcenter); -1: model default
  int clusters = -1;          // clusters per datacenter (vcenter); -1: model default
  int cluster_hosts = -1;     // hosts per cluster (vcenter); -1: model default
  int vms = -1;               // machines per host / resource pool; -1: model default
  std::string username;       // accepted credentials; both empty: any non-empty ones
  std::string password;
  bool distinct_host_ips = false;  // hosts get VMkernel addresses 127.0.0.2, .3, ... (name order)
  int wsdl_status = 200;           // status of /sdk/vimService.wsdl
  std::string api_version;         // "about"/"apiVersion"; empty: the model's (6.5)
  std::vector<std::string> extra_args;
};

class VsphereSim {
 public:
  static Result<std::unique_ptr<VsphereSim>> Start(const VsphereSimOptions& opts = {});
  ~VsphereSim();
  VsphereSim(const VsphereSim&) = delete;
  VsphereSim& operator=(const VsphereSim&) = delete;

  // https://127.0.0.1:PORT/sdk (no credentials).
  const std::string& URL() const { return url_; }
  // 127.0.0.1:PORT
  const std::string& HostPort() const { return host_port_; }
  int Port() const { return port_; }
  // The simulator's certificate (PEM file).
  const std::string& CertFile() const { return cert_file_; }
  // The launcher's stderr so far (for failure messages).
  std::string Stderr() const;

  // Number of open login sessions of the simulator's session manager.
  Result<int> SessionCount() const;
  // Number of event history collectors and of views the simulator holds.
  Result<int> EventCollectorCount() const;
  Result<int> ViewCount() const;
  // Ends every open session; later calls of those sessions fail with
  // "The session is not authenticated.". Returns how many were ended.
  Result<int> TerminateSessions() const;
  // Answers /sdk/vimService.wsdl with `status` from now on.
  Error SetWSDLStatus(int status) const;
  // Serves `body` with `status` as /sdk/vimServiceVersions.xml from now on.
  Error SetVersionDocument(const std::string& body, int status = 200) const;
  // Restores the simulator's own version document.
  Error ResetVersionDocument() const;

  // A fault-injection rule of the SOAP endpoint (see tools/vsphere-sim/faults.go): `action` for
  // calls of `method` ("*": every method): "stall", "fail", "terminate", "close", "gzip-bomb",
  // "endless-token" or "repeat".
  struct Fault {
    std::string method;
    std::string action;
    int skip = 0;      // matching calls let through first
    int count = 0;     // calls it applies to, then it lapses; 0: until cleared
    int seconds = 0;   // stall: how long (0: an hour)
    std::string fault; // fail: the fault type ("NotAuthenticated"); empty: SystemError
    std::string text;  // fail: the faultstring
    int mb = 0;        // gzip-bomb: MiB it inflates to (0: 1024)
  };
  Error AddFault(const Fault& f) const;
  // Calls the rules in force have acted on so far (a stalled call counts from the moment it is
  // held): the event a test waits for before it acts on a held call.
  Result<int> FaultsApplied() const;
  // Removes every rule and lets stalled calls go on.
  Error ClearFaults() const;

  // Plain HTTPS request to the simulator (path starts with "/"): status and body.
  struct Reply {
    long status = 0;
    std::string body;
  };
  Result<Reply> Request(const std::string& method, const std::string& path,
                        const std::string& body = "") const;

  // Freezes the simulator process (SIGSTOP): connections are still accepted by the kernel but
  // nothing is answered, like a server that hangs. Resume (SIGCONT) lets it go on.
  Error Suspend() const;
  Error Resume() const;
  // Connections to the simulator holding bytes it has not read (a request, or a TLS greeting,
  // waiting for it), as the system's socket table shows them: while it is suspended, how many
  // callers wait on it.
  Result<int> UnreadConnections() const;

  // Stops the simulator now (idempotent); the destructor does it otherwise.
  void Stop();
  bool Running() const { return pid_ > 0; }
  // The simulator's process (for its CPU and memory figures); -1 once stopped.
  int Pid() const { return pid_; }

 private:
  VsphereSim() = default;
  // GET of a control route that answers a count.
  Result<int> Count(const std::string& path, const char* what) const;

  int pid_ = -1;
  int stdin_fd_ = -1;  // write end of the launcher's stdin; closing it stops the launcher
  std::string dir_;    // temporary directory of this instance
  std::string url_, host_port_, cert_file_, stderr_file_;
  int port_ = 0;
};

// Percent-escapes `s` for the user-info part of a URL (RFC 3986 unreserved characters kept).
std::string EscapeUserInfo(const std::string& s);

}  // namespace vmwp::testing
