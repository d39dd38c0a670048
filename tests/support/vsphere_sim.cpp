/*
 * Runs the simulator launcher as a child process and drives it over HTTPS. Start spawns it, waits
 * for the URL on its stdout, splits that into host and port, and adds its certificate to a bundle
 * shared by the whole process. The control operations then go through Request, which verifies
 * against this instance's own certificate file, and turn an unexpected status into an error. Stop
 * ends and reaps the child and can be repeated; the destructor calls it before deleting the
 * temporary directory.
 */
#include "support/vsphere_sim.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/runtime/format.h"

extern char** environ;

namespace vmwp::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kStartTimeoutMs = 60'000;  // first start may wait for the model to be created
constexpr int kStopTimeoutMs = 10'000;

std::string LauncherPath() {
  if (const char* p = std::getenv("VMWP_VSPHERE_SIM"); p && *p) return p;
#ifdef VMWP_VSPHERE_SIM_PATH
  return VMWP_VSPHERE_SIM_PATH;
#else
  return "vsphere-sim";
#endif
}

// A file that cannot be opened reads as an empty string, so callers get no separate error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Trust bundle of every simulator certificate seen by this process.
struct TrustStore {
  // Held for the whole of an update, since the text, the directory and the generation have to
  // change together.
  std::mutex mu;
  std::string pem;
  std::string dir;
  int generation = 0;
};
TrustStore& Trust() {
  static TrustStore t;
  return t;
}

Error AddTrustedCertificate(const std::string& cert_pem) {
  TrustStore& t = Trust();
  std::lock_guard<std::mutex> lk(t.mu);
  // A simulator restarted with its certificate (--tls-dir) is trusted already: the environment
  // is left alone, so it may be restarted while the test's own threads make connections.
  if (!cert_pem.empty() && t.pem.find(cert_pem) != std::string::npos) return {};
  if (t.dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "vmwp-sim-trust-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer.
    if (!mkdtemp(tmpl.data())) return Errorf("mkdtemp: %s", std::strerror(errno));
    t.dir = tmpl;
  }
  t.pem += cert_pem;
  // Without a line end here, the END line of one certificate would run into the BEGIN line of the
  // next.
  if (!t.pem.empty() && t.pem.back() != '\n') t.pem.push_back('\n');
  // A new file name per change: TLS libraries may cache a trust file by its name.
  std::string path = t.dir + "/trust-" + std::to_string(++t.generation) + ".pem";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << t.pem;
    if (!out) return Errorf("cannot write %s", path);
  }
  // The stream was closed at the end of the block above, so the bundle is flushed before the
  // variable names it.
  setenv("SSL_CERT_FILE", path.c_str(), 1);
  return {};
}

void CurlGlobalInit() {
  static std::once_flag once;
  // Requests may come from several threads, and libcurl's global setup should run once, before the
  // first handle is made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t CollectBody(char* p, size_t sz, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  // libcurl treats any other count as a write error and aborts the transfer. A body may arrive in
  // several pieces, hence the append.
  return sz * n;
}

// Waits up to `timeout_ms` for `pid` to end; true when it ended (and was reaped).
bool WaitChild(int pid, int timeout_ms) {
  // A pidfd turns readable when its process ends, so poll can wait with a time limit without a
  // SIGCHLD handler or a sleep loop. A timeout of -1 waits without limit.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    close(pidfd);
    // On a timeout the child is not reaped, so its pid stays valid and the caller can still send
    // it a stronger signal.
    if (r == 0) return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

std::string EscapeUserInfo(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up non-negative, as both isalnum and the table index
  // need. '@' is 0x40, so "a@b" becomes "a%40b".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Result<std::unique_ptr<VsphereSim>> VsphereSim::Start(const VsphereSimOptions& o) {
  // From here the object owns what is created: any early return runs its destructor, which removes
  // the directory and, once pid_ is set, stops the child.
  std::unique_ptr<VsphereSim> sim(new VsphereSim());
  std::string tmpl = (fs::temp_directory_path() / "vmwp-sim-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return Errorf("mkdtemp: %s", std::strerror(errno));
  sim->dir_ = tmpl;
  sim->cert_file_ = sim->dir_ + "/cert.pem";
  sim->stderr_file_ = sim->dir_ + "/stderr.log";

  // Port 0 lets the kernel pick a free port, which is why the real one has to be read back from
  // the printed URL.
  std::vector<std::string> args = {LauncherPath(),
                                   "--model=" + o.model,
                                   "--listen=127.0.0.1:0",
                                   "--cert-out=" + sim->cert_file_,
                                   "--url-out=" + sim->dir_ + "/url.txt",
                                   "--wsdl-status=" + std::to_string(o.wsdl_status),
                                   "--exit-on-stdin-eof"};
  auto num = [&](const char* name, int v) {
    // Negative means "not set" and sends no flag, while 0 is a real value: hosts = 0 becomes
    // --hosts=0.
    if (v >= 0) args.push_back(std::string("--") + name + "=" + std::to_string(v));
  };
  num("hosts", o.hosts);
  num("clusters", o.clusters);
  num("cluster-hosts", o.cluster_hosts);
  num("vms", o.vms);
  // One non-empty value is enough to send both flags, so an empty password can go with a given
  // name.
  if (!o.username.empty() || !o.password.empty()) {
    args.push_back("--username=" + o.username);
    args.push_back("--password=" + o.password);
  }
  if (o.distinct_host_ips) args.push_back("--distinct-host-ips");
  if (!o.api_version.empty()) args.push_back("--api-version=" + o.api_version);
  for (const auto& a : o.extra_args) args.push_back(a);

  int out_pipe[2], in_pipe[2];
  // Close-on-exec keeps these ends out of other children. If a second simulator inherited the
  // write end of this one's stdin, closing it here would no longer produce end of file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return Errorf("pipe: %s", std::strerror(errno));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicates on 0 and 1 stay open across the exec. Stderr goes to a file instead of a pipe,
  // so it needs no draining and Stderr() can read it at any time.
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, sim->stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  // These pointers lead into args, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends are closed here whether or not the spawn worked. Without our copy of the
  // write end, a launcher that dies early shows up below as end of file instead of a full timeout.
  close(out_pipe[1]);
  close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(in_pipe[1]);
    return Errorf("cannot start %s: %s", args[0], std::strerror(rc));
  }
  sim->pid_ = pid;
  sim->stdin_fd_ = in_pipe[1];

  // Read the first line of stdout: the URL, printed once the server serves.
  std::string line;
  // One deadline covers all reads, because the line may arrive in pieces.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  bool done = false;
  while (!done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_pipe[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[512];
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the launcher ended before printing
    line.append(buf, static_cast<size_t>(n));
    if (line.find('\n') != std::string::npos) done = true;
  }
  close(out_pipe[0]);
  if (!done) {
    // The text is copied out now, since returning destroys sim and its directory with the log.
    std::string err = sim->Stderr();
    sim->Stop();
    return Errorf("vsphere-sim did not report its URL: %s", err);
  }
  line.resize(line.find('\n'));
  sim->url_ = line;
  const std::string prefix = "https://";
  if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 4 ||
      line.compare(line.size() - 4, 4, "/sdk") != 0) {
    sim->Stop();
    return Errorf("vsphere-sim printed an unexpected URL %q", line);
  }
  sim->host_port_ = line.substr(prefix.size(), line.size() - prefix.size() - 4);
  sim->port_ = std::atoi(sim->host_port_.substr(sim->host_port_.rfind(':') + 1).c_str());

  if (Error e = AddTrustedCertificate(ReadFile(sim->cert_file_)); e) {
    sim->Stop();
    return e;
  }
  return sim;
}

VsphereSim::~VsphereSim() {
  // The child goes first, as it may still write to its log in the directory. The error_code
  // overload keeps a failed removal from throwing out of a destructor.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

Error VsphereSim::Suspend() const {
  // The pid is checked first because kill would take -1 as every process it may signal.
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return Errorf("cannot suspend the simulator: %s", std::strerror(errno));
  return {};
}

Error VsphereSim::Resume() const {
  if (pid_ <= 0 || kill(pid_, SIGCONT) != 0) return Errorf("cannot resume the simulator: %s", std::strerror(errno));
  return {};
}

void VsphereSim::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);  // a suspended simulator gets the SIGTERM only once it runs
    if (!WaitChild(pid_, kStopTimeoutMs)) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait needs no limit.
      WaitChild(pid_, -1);
    }
    pid_ = -1;
  }
  // Stdin is closed only after the reap, so a normal stop is driven by the signal and not by end
  // of file. Resetting both members to -1 makes a second call do nothing.
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

std::string VsphereSim::Stderr() const { return ReadFile(stderr_file_); }

Result<VsphereSim::Reply> VsphereSim::Request(const std::string& method, const std::string& path,
                                              const std::string& body) const {
  CurlGlobalInit();
  // A fresh handle for each call means that concurrent callers share no libcurl state.
  CURL* c = curl_easy_init();
  if (!c) return Error::New("curl_easy_init failed");
  Reply reply;
  std::string url = "https://" + host_port_ + path;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, cert_file_.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not work well with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30'000L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body must live until the transfer ends. The
    // explicit size lets it hold zero bytes or be empty.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else if (method != "GET") {
    // Changes only the verb; body is not sent for such methods.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(c);
  // Only a failed transfer is an error here. A 404 or 500 comes back as a Reply, and judging the
  // status is left to the caller.
  if (rc != CURLE_OK) return Errorf("%s %s: %s", method, path, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  return reply;
}

Result<int> VsphereSim::Count(const std::string& path, const char* what) const {
  auto r = Request("GET", path);
  if (!r) return r.error();
  if (r->status != 200) return Errorf("%s count: status %d", what, r->status);
  // A number, then nothing but its line end.
  const std::string_view body = r->body;
  int n = 0;
  auto [rest, ec] = std::from_chars(body.data(), body.data() + body.size(), n);
  // "3\n" gives 3; "3x", an empty body and a number too large for int are refused.
  if (ec != std::errc() || body.substr(rest - body.data()).find_first_not_of("\r\n") != std::string_view::npos) {
    return Errorf("%s count: not a number: %q", what, r->body);
  }
  return n;
}

Result<int> VsphereSim::UnreadConnections() const {
  // /proc/net/tcp: "sl local_address rem_address st tx_queue:rx_queue ...", addresses as the
  // IPv4 address in hexadecimal (in the machine's byte order) and the port, e.g. 0100007F:1F90.
  const std::string ip = host_port_.substr(0, host_port_.rfind(':'));
  in_addr addr{};
  if (::inet_pton(AF_INET, ip.c_str(), &addr) != 1) return Errorf("not an IPv4 address: %q", ip);
  char local[32];
  std::snprintf(local, sizeof local, "%08X:%04X", static_cast<unsigned>(addr.s_addr), static_cast<unsigned>(port_));
  std::ifstream in("/proc/net/tcp");
  if (!in) return Error::New("cannot read /proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, loc, rem, st, queues;
    if (!(fields >> sl >> loc >> rem >> st >> queues)) continue;
    const auto colon = queues.find(':');
    // On loopback both ends of a connection have a row. Matching the local address picks the
    // simulator's end, since the client's row has that address as the remote one.
    if (loc != local || st != "01" || colon == std::string::npos) continue;  // 01: established
    // The part after the colon is the receive queue in hexadecimal bytes. The comparison adds 1
    // for a non-empty queue whatever its size: "00000000:0000004D" holds 77 bytes and counts once.
    n += std::strtoul(queues.c_str() + colon + 1, nullptr, 16) > 0;
  }
  return n;
}

Result<int> VsphereSim::SessionCount() const { return Count("/vmwp/sessions", "session"); }
Result<int> VsphereSim::EventCollectorCount() const { return Count("/vmwp/event-collectors", "event collector"); }
Result<int> VsphereSim::ViewCount() const { return Count("/vmwp/views", "view"); }

Result<int> VsphereSim::TerminateSessions() const {
  auto r = Request("POST", "/vmwp/sessions/terminate");
  if (!r) return r.error();
  if (r->status != 200) return Errorf("terminate sessions: status %d: %s", r->status, r->body);
  return std::atoi(r->body.c_str());
}

Error VsphereSim::SetWSDLStatus(int status) const {
  auto r = Request("POST", "/vmwp/wsdl-status?code=" + std::to_string(status));
  if (!r) return r.error();
  if (r->status != 200) return Errorf("set WSDL status: status %d", r->status);
  return {};
}

Error VsphereSim::SetVersionDocument(const std::string& body, int status) const {
  auto r = Request("POST", "/vmwp/versions?status=" + std::to_string(status), body);
  if (!r) return r.error();
  if (r->status != 200) return Errorf("set version document: status %d", r->status);
  return {};
}

Error VsphereSim::AddFault(const Fault& f) const {
  nlohmann::json rule{{"method", f.method}, {"action", f.action}, {"skip", f.skip}, {"count", f.count},
                      {"seconds", f.seconds}, {"fault", f.fault}, {"text", f.text}, {"mb", f.mb}};
  auto r = Request("POST", "/vmwp/faults", rule.dump());
  if (!r) return r.error();
  if (r->status != 204) return Errorf("add fault: status %d: %s", r->status, r->body);
  return {};
}

Result<int> VsphereSim::FaultsApplied() const {
  auto r = Request("GET", "/vmwp/faults");
  if (!r) return r.error();
  if (r->status != 200) return Errorf("faults: status %d: %s", r->status, r->body);
  // With exceptions off, malformed text yields a discarded value, which is neither null nor an
  // array and so ends in the "not a list" error.
  auto rules = nlohmann::json::parse(r->body, nullptr, false);
  if (rules.is_null()) return 0;  // no rule in force
  if (!rules.is_array()) return Errorf("faults: not a list: %q", r->body);
  int n = 0;
  // Rules with counts of 1 and 2 give 3; a rule without the key adds 0.
  for (const auto& rule : rules) n += rule.value("applied", 0);
  return n;
}

Error VsphereSim::ClearFaults() const {
  auto r = Request("DELETE", "/vmwp/faults");
  if (!r) return r.error();
  if (r->status != 204) return Errorf("clear faults: status %d: %s", r->status, r->body);
  return {};
}

Error VsphereSim::ResetVersionDocument() const {
  // The route SetVersionDocument uses, but without a status or a body, is the request to reset.
  auto r = Request("POST", "/vmwp/versions");
  if (!r) return r.error();
  if (r->status != 200) return Errorf("reset version document: status %d", r->status);
  return {};
}

}  // namespace vmwp::testing
