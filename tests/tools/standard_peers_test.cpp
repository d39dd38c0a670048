// Standard HTTP-over-Unix-socket peers talk to the plugin's pipes: curl to the serving loop, and
// a plain Python socket server in the agent core's place. Both see the message protocol's bytes
// and nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "handler/plugin_server.h"
#include "support/proc/process.h"
#include "testutil/fake_core.h"
#include "util/agent/client.h"

namespace vmwp {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs curl and Python as separate processes against the plugin's pipe code, one test for each
// direction. ServedPipe runs the serving loop on a background thread while curl sends requests to
// its socket; in the other test a Python script listens and agent::pipeClient sends to it. The
// expected texts are raw HTTP bytes, so extra framing on the pipe would show up. A tool missing
// from its fixed path fails the test instead of skipping it.
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kPython = "/usr/bin/python3";

logger::Log& TestLog() {
  // Created on first use and not deleted, so references handed to the server and the client stay
  // valid until the process ends.
  static logger::Log* log = [] {
    logger::Config cfg;
    cfg.Name = "standard-peers-test";
    cfg.Dest = logger::Destination::Discard;
    return *logger::Create(cfg);
  }();
  return *log;
}

// A file that does not exist yet reads as an empty string, which lets a caller poll for content
// that another process is still to write.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The plugin's serving loop on a pipe of its own, on a thread of its own.
class ServedPipe {
 public:
  // When the pipe cannot be created, the constructor keeps the error text and starts no thread.
  // Check error() before calling Ended, since done_ then holds no state to wait on.
  explicit ServedPipe(std::string pipe) : pipe_(std::move(pipe)) {
    auto l = pipes::GetPipeServer().CreatePipe(pipe_, {});
    if (!l) {
      error_ = l.error().Text();
      return;
    }
    listener_ = std::move(*l);
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    handler::PluginServerDeps deps;
    deps.Log = &TestLog();
    // The server gets the same context and cancel function that Process and the destructor use, so
    // a shutdown from either side reaches both.
    deps.ShutdownCtx = ctx_;
    deps.CancelShutdown = cancel_;
    // Passed by address, so the two holders are members declared before server_ and outlive it.
    deps.CtxReloadCfg = &reload_ctx_;
    deps.CancelReload = &reload_cancel_;
    deps.Event = Chan<bool>::Make();
    server_ = std::make_unique<handler::PluginServerImpl>(std::move(deps));
    // std::launch::async forces a thread of its own; a deferred task would not serve until
    // somebody waited for it.
    done_ = std::async(std::launch::async, [this] { return server_->Process(ctx_, *listener_, "tx"); });
  }
  // The loop uses listener_, ctx_ and server_, so it must have ended before the members are
  // destroyed: cancel, close the listener to end a pending accept, then wait. Without a listener
  // no loop was started.
  ~ServedPipe() {
    if (!listener_) return;
    cancel_();
    (void)listener_->Close();
    done_.wait();
  }
  const std::string& error() const { return error_; }
  bool Ended(std::chrono::milliseconds within) { return done_.wait_for(within) == std::future_status::ready; }

 private:
  std::string pipe_, error_;
  std::unique_ptr<pipes::Listener> listener_;
  Context ctx_;
  CancelFunc cancel_;
  Holder<Context> reload_ctx_;
  Holder<CancelFunc> reload_cancel_;
  std::unique_ptr<handler::PluginServerImpl> server_;
  std::future<Error> done_;
};

TEST(StandardPeers, CurlTalksToTheServingLoop) {
  ASSERT_TRUE(std::filesystem::exists(kCurl)) << "curl is needed (scripts/install-deps.sh installs it)";
  testutil::TempDir dir;
  std::string pipe = dir / "c2p";
  ServedPipe served(pipe);
  ASSERT_EQ(served.error(), "");

  // The exact answer to a path without a route, first byte included.
  auto r = test::RunProcess({kCurl, "-sS", "-i", "--unix-socket", pipe, "http://plugin/no/such/path"}, dir.path(), {},
                            20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // curl sent no request id, so that header comes back empty. There is no Content-Length; the end
  // of the connection marks the end of the body, and exit code 0 shows that curl accepts this.
  EXPECT_EQ(r.out,
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain\r\nX-Request-Id: \r\n"
            "Zelbarine-Plugin-Error-Code: ErrInvalidPluginPath\r\n\r\nErrInvalidPluginPath");

  // The loop goes on serving; a shutdown request is answered and then ends it.
  r = test::RunProcess({kCurl, "-sS", "-i", "-X", "POST", "-H", "X-Request-Id: rid-1", "--unix-socket", pipe,
                        "http://plugin/vmware/shutdown"},
                       dir.path(), {}, 20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("HTTP/1.1 200 OK\r\nConnection: close\r\n"));
  // The id sent by the client comes back, unlike the empty one in the first answer.
  EXPECT_THAT(r.out, HasSubstr("X-Request-Id: rid-1\r\n"));
  EXPECT_THAT(r.out, EndsWith("\r\n\r\nSTOP NOW"));
  // Checked while served is still alive, so it is the request that ended the loop and not the
  // destructor's cancel.
  EXPECT_TRUE(served.Ended(5s));
}

// A plain socket server that answers one request: it writes what it received to a file and
// answers 200 "ok". It knows nothing of this program's pipes.
constexpr const char* kPlainServer = R"(
import socket, sys
path, out = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
data = b""
while b"\r\n\r\n" not in data:
    chunk = c.recv(65536)
    if not chunk:
        break
    data += chunk
head, _, body = data.partition(b"\r\n\r\n")
length = 0
for line in head.split(b"\r\n")[1:]:
    name, _, value = line.partition(b":")
    if name.strip().lower() == b"content-length":
        length = int(value)
while len(body) < length:
    chunk = c.recv(65536)
    if not chunk:
        break
    body += chunk
with open(out, "wb") as f:
    f.write(head + b"\r\n\r\n" + body)
c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
c.close()
)";

TEST(StandardPeers, APlainPythonServerReceivesTheAgentClientsRequests) {
  ASSERT_TRUE(std::filesystem::exists(kPython)) << "python3 is needed (scripts/install-deps.sh installs it)";
  testutil::TempDir dir;
  std::string pipe = dir / "p2c";
  // With -c, the arguments after the script become sys.argv[1] and sys.argv[2]: the socket path
  // and the file for the received bytes.
  test::Process core({kPython, "-c", kPlainServer, pipe, dir / "received"}, dir.path(), {}, dir / "out", dir / "err");
  // The script prints "ready" after listen, so from here on a connect finds the socket. On a
  // timeout the script's error output explains why.
  ASSERT_TRUE(test::WaitFor([&] { return ReadFile(dir / "out") == "ready\n"; }, 20s)) << ReadFile(dir / "err");

  agent::pipeClient client(TestLog(), pipe, "/vmware", "/heartbeat", "longRunningPlugin", true, 10s);
  auto resp = client.SendHeartBeatToAgentCore("tx", "/vmware/heartbeat", 1, {{"Zelbarine-Esxi-Host-Id", "u1"}});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, "ok");
  // The script ends after one connection. Exit code 0 shows that it raised no exception, and the
  // file was closed before the answer went out.
  ASSERT_EQ(core.Wait(10s), 0) << ReadFile(dir / "err");

  std::string got = ReadFile(dir / "received");
  // The order of these first headers is part of the check. Content-Length 2 counts the digit and
  // the newline of the JSON body "1\n".
  EXPECT_THAT(got, StartsWith("POST /vmware/heartbeat HTTP/1.1\r\nHost: \r\nUser-Agent: longRunningPlugin\r\n"
                              "Content-Length: 2\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\nZelbarine-Esxi-Host-Id: u1\r\n"));
  EXPECT_THAT(got, EndsWith("\r\n\r\n1\n"));
}

}  // namespace
}  // namespace vmwp
