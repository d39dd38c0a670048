// ServerRuns: the runs of one facade operation over the managed hosts, one task per server, so
// that a server that is slow or stalled holds back only the hosts behind it.
//
// A run groups the host list by the server its hosts are collected through (the vCenter, or
// the host itself when reached directly) and the user (GroupByServer), and collects each group
// on a task of its own, at most `atOnce` groups at a time. The run returns the records of the
// groups that ended, in the order of the host list.
//
// Without a wait bound (the on-demand requests) a run waits for every group. With one (the
// broadcast loops) a run returns when its groups ended or the bound passed, whichever comes
// first. A group still running then is left to finish in the background: the server is named
// once in a warning, no new collection of that group starts while it runs, and its records are
// returned by the first run after it ended (instead of a new collection of the group in that
// run), so they are neither lost nor sent twice. Groups that had not started when the bound
// passed are not collected in that run; the next run starts them. Each run counts the hosts of
// the groups it did not return (model::RunReport::Waiting).
//
// Records whose host is no longer on the list when they are returned (a hosts update came in
// between) are dropped.
//
// The tasks belong to the ServerRuns: they end when its context ends (the facade's stop) or
// when it is destroyed (which cancels its own context first and waits for them). `collect`
// gets that context and must end soon after it ends; it must not throw (an exception fails the
// group's hosts).
//
// Thread-safety: Run may be called from several threads at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/logger/logger.h"
#include "common/runtime/context.h"
#include "common/runtime/tasks.h"
#include "common/runtime/thread_annotations.h"
#include "model/host.h"
#include "model/run_report.h"

namespace vmwp::hosts {

// The hosts one group task collects: those reached through one server with one user, in list
// order.
struct ServerGroup {
  std::string server;  // the address logged in to: the vCenter, or the host itself
  std::string key;     // server and user
  std::vector<model::Host> hosts;
};

// Groups `list` by server and user; the groups in the order of their first hosts.
std::vector<ServerGroup> GroupByServer(const std::vector<model::Host>& list);

// What one group's collection produced.
template <typename Item>
struct GroupOutcome {
  // Each record with the index of its host in the group's `hosts`, in that order.
  std::vector<std::pair<size_t, Item>> items;
  model::RunReport report;
};

// What one run returns.
template <typename Item>
struct RunOutcome {
  std::vector<Item> items;  // in the order of the host list
  model::RunReport report;
};

struct ServerRunOptions {
  size_t atOnce = 8;             // groups collected at once by one run
  std::optional<Duration> wait{};  // how long a run waits for its groups; none: for all of them
};

template <typename Item>
class ServerRuns {
 public:
  using Collect = std::function<GroupOutcome<Item>(const Context&, const ServerGroup&)>;
  using Clock = std::chrono::steady_clock;

  using Options = ServerRunOptions;

  // `name` names the operation in log lines.
  ServerRuns(logger::Log& log, const Context& ctx, std::string name, Options opt)
      : log_(log), name_(std::move(name)), opt_(opt) {
    if (opt_.atOnce == 0) opt_.atOnce = 1;
    auto [c, cancel] = WithCancel(ctx);
    ctx_ = std::move(c);
    cancel_ = std::move(cancel);
  }
  ~ServerRuns() {
    cancel_();
    tasks_.Join();
  }
  ServerRuns(const ServerRuns&) = delete;
  ServerRuns& operator=(const ServerRuns&) = delete;

  // One run over `list` under the transaction `tx`. `collect` is kept by the tasks that outlive
  // the run: what it captures must stay valid until the ServerRuns is destroyed.
  RunOutcome<Item> Run(const std::string& tx, const std::vector<model::Host>& list, Collect collect)
      EXCLUDES(mu_) {
    auto run = std::make_shared<runState>();
    run->tx = tx;
    run->collect = std::move(collect);
    RunOutcome<Item> out;
    std::vector<std::shared_ptr<group>> late;  // ended since an earlier run left them
    std::vector<std::shared_ptr<group>> stillRunning;
    {
      MutexLock lk(mu_);
      std::vector<ServerGroup> groups = GroupByServer(list);
      std::map<std::string, bool> listed;
      for (ServerGroup& g : groups) {
        listed[g.key] = true;
        auto it = inflight_.find(g.key);
        if (it != inflight_.end()) {
          if (it->second->at == phase::kDone) {
            late.push_back(it->second);
            inflight_.erase(it);
          } else {
            out.report.Waiting += static_cast<int>(g.hosts.size());
            stillRunning.push_back(it->second);
          }
          continue;
        }
        auto fresh = std::make_shared<group>();
        fresh->work = std::move(g);
        run->groups.push_back(std::move(fresh));
      }
      // A group whose hosts all left the list: its records have nobody to go to.
      for (auto it = inflight_.begin(); it != inflight_.end();) {
        if (!listed.count(it->first) && it->second->at == phase::kDone) {
          it = inflight_.erase(it);
        } else {
          ++it;
        }
      }
      run->pending = run->groups.size();
    }
    for (const auto& g : stillRunning) {
      log_.Debug(tx, "%s: server %s is still answering an earlier collection; its hosts wait for it", name_,
                 g->work.server);
    }

    const size_t workers = std::min(opt_.atOnce, run->groups.size());
    for (size_t i = 0; i < workers; ++i) tasks_.Spawn([this, run] { work(*run); });

    std::vector<std::shared_ptr<group>> done;
    std::vector<std::shared_ptr<group>> leftRunning;
    {
      // Wakes the wait below when the context ends (built before the lock: it may run at once).
      CancelHook wake(ctx_, [this, run] {
        MutexLock lk(mu_);
        run->cv.notify_all();
      });
      MutexLock lk(mu_);
      const Clock::time_point deadline = opt_.wait ? Clock::now() + *opt_.wait : Clock::time_point::max();
      while (run->pending > 0 && !ctx_.Cancelled()) {
        if (!opt_.wait) {
          run->cv.wait(lk);
        } else if (run->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
          break;
        }
      }
      run->closed = true;
      for (const auto& g : run->groups) {
        switch (g->at) {
          case phase::kDone:
            done.push_back(g);
            break;
          case phase::kRunning:
            inflight_[g->work.key] = g;
            leftRunning.push_back(g);
            out.report.Waiting += static_cast<int>(g->work.hosts.size());
            break;
          case phase::kQueued:
            out.report.Waiting += static_cast<int>(g->work.hosts.size());
            break;
        }
      }
    }
    if (!ctx_.Cancelled()) {
      for (const auto& g : leftRunning) {
        log_.Warn(tx,
                  "server %s is slow: its %s collection has not ended after %v (hosts waiting: %d); their records "
                  "come with a later run, and no other %s collection of that server starts before this one ends",
                  g->work.server, name_, since(g->started), g->work.hosts.size(), name_);
      }
    }

    // Each record in the place of its host in the current list; late records of hosts that
    // left it are dropped.
    std::unordered_map<std::string, size_t> position;
    for (size_t i = 0; i < list.size(); ++i) position.emplace(identity(list[i]), i);
    std::vector<std::pair<size_t, Item>> placed;
    size_t dropped = 0;
    auto take = [&](group& g) {
      GroupOutcome<Item>& o = *g.outcome;
      out.report.Failed += o.report.Failed;
      out.report.Unmatched += o.report.Unmatched;
      for (auto& [index, item] : o.items) {
        auto at = index < g.work.hosts.size() ? position.find(identity(g.work.hosts[index])) : position.end();
        if (at == position.end()) {
          ++dropped;
          continue;
        }
        placed.emplace_back(at->second, std::move(item));
      }
    };
    for (const auto& g : late) take(*g);
    for (const auto& g : done) take(*g);
    if (dropped > 0) {
      log_.Info(tx, "%s: %d records of a late collection were dropped: their hosts are no longer managed", name_,
                dropped);
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.items.reserve(placed.size());
    for (auto& p : placed) out.items.push_back(std::move(p.second));
    return out;
  }

 private:
  enum class phase { kQueued, kRunning, kDone };

  // One group's collection, started by one run.
  struct group {
    ServerGroup work;
    phase at = phase::kQueued;  // the fields of a group change under mu_
    Clock::time_point started;
    std::optional<GroupOutcome<Item>> outcome;
  };

  struct runState {
    std::string tx;
    Collect collect;
    std::vector<std::shared_ptr<group>> groups;  // in the order of the host list
    size_t next = 0;                             // the next group to start
    size_t pending = 0;                          // groups not ended
    bool closed = false;                         // the run returned
    std::condition_variable_any cv;
  };

  static std::chrono::milliseconds since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
  }

  // The host of a record, as its headers name it.
  static std::string identity(const model::Host& h) {
    std::string id = h.UUID;
    for (const std::string* part : {&h.Address, &h.VCenterIP}) {
      id.push_back('\0');
      id += *part;
    }
    return id;
  }

  // A task of a run: collects the run's groups one after another until none is left to start.
  void work(runState& run) EXCLUDES(mu_) {
    for (;;) {
      std::shared_ptr<group> g;
      {
        MutexLock lk(mu_);
        if (run.closed || ctx_.Cancelled() || run.next == run.groups.size()) return;
        g = run.groups[run.next++];
        g->at = phase::kRunning;
        g->started = Clock::now();
      }
      GroupOutcome<Item> got = collectSafely(run, g->work);
      bool late = false;
      {
        MutexLock lk(mu_);
        g->outcome = std::move(got);
        g->at = phase::kDone;
        late = run.closed;
        if (!late && --run.pending == 0) run.cv.notify_all();
      }
      if (late && !ctx_.Cancelled()) {
        log_.Info(run.tx, "server %s ended its %s collection after %v; its records go with the next run",
                  g->work.server, name_, since(g->started));
      }
    }
  }

  GroupOutcome<Item> collectSafely(runState& run, const ServerGroup& g) {
    try {
      return run.collect(ctx_, g);
    } catch (const std::exception& e) {
      log_.Error(run.tx, "DataNotRetrivedErr", "%s collection of server %s failed: %s", name_, g.server, e.what());
    } catch (...) {
      log_.Error(run.tx, "DataNotRetrivedErr", "%s collection of server %s failed", name_, g.server);
    }
    GroupOutcome<Item> failed;
    failed.report.Failed = static_cast<int>(g.hosts.size());
    return failed;
  }

  logger::Log& log_;
  const std::string name_;
  Options opt_;
  Context ctx_;
  CancelFunc cancel_;
  Mutex mu_;
  // The groups a run left running or that ended since, by server and user.
  std::map<std::string, std::shared_ptr<group>> inflight_ GUARDED_BY(mu_);
  TaskGroup tasks_;  // last: its tasks use the members above
};

}  // namespace vmwp::hosts
