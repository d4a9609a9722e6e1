// Loaders: threads of the URL-loading layer that carry out the socket work
// of some loads (see url_connection.h, guarantee 1) while the network
// thread stays the one that runs every delegate callback.
//
// A load handed to a loader is a LoaderJob: its easy handle, set up by the
// network thread, joins the loader's own multi handle (and so its own
// connections). The loader's libcurl callbacks only record what arrives
// (each head line, the body bytes, the end) as events, and the job's notify
// function is called when the first event of a batch is queued; the network
// thread takes the events (takeEvents) and plays them through the same code
// that serves its own loads.
//
// Guarantees:
//  1. The easy handle belongs to the loader from start() until the job's
//     kDone event is queued; after that it is the network thread's again.
//     Meanwhile the network thread does not touch it: letGo() hands it (and
//     its header list) to the loader, which frees both.
//  2. Bounded: a head longer than `kMaximumResponseHeadLength`, or a body
//     longer than the job's limit, ends the transfer on the loader once the
//     line or chunk that crossed the limit is recorded, so the network
//     thread still sees exactly what crossed it. Recorded but untaken body
//     bytes past kLoaderRoom pause the transfer until takeEvents() makes
//     room.
//  3. With `guardFirstFieldLine`, a head whose first field line starts with
//     a space or tab ends the transfer before libcurl stores the line (the
//     libcurl defect described in url_connection.cpp); kDone then says so
//     and the handle must not be used again.
//  4. A request is sent at most once: when libcurl would send it again
//     (the kept connection it went on was closed before any byte of the
//     response came), the transfer ends there and kDone says so; whether
//     it goes again is the network thread's to decide.
//  5. kDone carries libcurl's error text of the transfer (its error
//     buffer) in `bytes`.
//
// Thread safety: start, letGo and takeEvents from any thread; the notify
// function runs on a loader thread.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/spin_budget.h"

namespace platform::urlloading::detail {

// Whether `line` starts as a status line does, in any letter case (as
// libcurl takes it).
bool isStatusLine(std::string_view line);

// Called from a debug callback while `watching` (a status line came and its
// first field line is awaited): at that line, stops watching and, when the
// line is folded (starts with a space or tab), pauses the transfer so that
// libcurl holds it back instead of storing it. True when it paused.
bool holdBackFoldedFirstFieldLine(CURL* easy, curl_infotype type, const char* data, size_t size,
                                  bool& watching);

// Untaken body bytes a job holds before its transfer waits for room.
inline constexpr std::size_t kLoaderRoom = 256 * 1024;

struct LoaderEvent {
  enum class Kind : std::uint8_t { kHeaderLine, kData, kDone };
  Kind kind = Kind::kData;
  CURLcode result = CURLE_OK;         // kDone
  bool foldedFirstFieldLine = false;  // kDone: guarantee 3 ended it
  bool connectionClosed = false;      // kDone: guarantee 4 ended it
  std::string bytes;                  // kHeaderLine, kData; kDone: guarantee 5
};

// Connections a pool of libcurl's (the network thread's multi handle, or a
// loader's) holds idle, by origin (a hash of scheme, host and port, see
// originKey), as the network thread counts them: a plain GET given to the
// pool takes one when there is one, and one that ended well gave its
// connection back. An estimate (a server may close a connection unseen, and
// libcurl then opens another; two origins may share a hash): it steers each
// load to a pool likely to hold a connection to its server, so that a burst
// like the one before opens no connection, wherever its loads go. Network
// thread only.
//
// An origin's entry stays while its count is 0 (a lone request takes and
// gives back its connection each time, and would otherwise cost an entry
// made and freed every load); an origin new to a full table first clears
// the entries at 0, and when the table is still full, all of them: at most
// kMostOrigins origins are kept, however many were ever loaded.
class IdleConnections {
 public:
  bool has(std::size_t origin) const {
    auto it = counts_.find(origin);
    return it != counts_.end() && it->second > 0;
  }
  void take(std::size_t origin) {
    auto it = counts_.find(origin);
    if (it != counts_.end() && it->second > 0) --it->second;
  }
  void giveBack(std::size_t origin) {
    auto it = counts_.find(origin);
    if (it == counts_.end()) {
      if (counts_.size() >= kMostOrigins) {
        std::erase_if(counts_, [](const auto& entry) { return entry.second == 0; });
        // The counts are estimates: a table full of origins that still
        // count connections (closed by their servers, unseen) starts over.
        if (counts_.size() >= kMostOrigins) counts_.clear();
      }
      it = counts_.emplace(origin, 0).first;
    }
    if (it->second < kMost) ++it->second;
  }
  std::size_t originsKept() const { return counts_.size(); }

  // The connections a pool keeps (CURLMOPT_MAXCONNECTS).
  static constexpr int kMost = 64;
  static constexpr std::size_t kMostOrigins = 4 * kMost;

 private:
  std::unordered_map<std::size_t, int> counts_;
};

class Loader;

class LoaderJob : public std::enable_shared_from_this<LoaderJob> {
 public:
  using Notify = void (*)(const std::shared_ptr<LoaderJob>&);
  LoaderJob(CURL* easy, std::int64_t maximumBodyLength, bool guardFirstFieldLine, Notify notify,
            void* owner);
  LoaderJob(const LoaderJob&) = delete;
  LoaderJob& operator=(const LoaderJob&) = delete;

  // The network thread's own pointer for the job (the load it serves);
  // null once that load has let it go. Network thread only.
  void* owner() const { return owner_; }

  // Network thread: the events queued since the last call, in order; a
  // transfer paused for room goes on.
  std::vector<LoaderEvent> takeEvents();
  // Network thread: the load no longer wants the job. True when the loader
  // still has the handle: it then frees the handle and `headers` (taken);
  // false when the job is done and both are the caller's.
  bool letGo(curl_slist* headers);

 private:
  friend class Loader;
  enum class State : std::uint8_t { kRunning, kDone, kStopped };
  // Loader side (its callbacks).
  static size_t headerCallback(char* data, size_t size, size_t n, void* userp);
  static size_t writeCallback(char* data, size_t size, size_t n, void* userp);
  static int debugCallback(CURL* easy, curl_infotype type, char* data, size_t size, void* userp);
  static int prerequestCallback(void* userp, char*, char*, int, int);
  // Queues an event (with mutex_ held); true when the owner must be told.
  bool queueLocked(LoaderEvent event);
  void tell(bool needed);

  CURL* const easy_;
  const std::int64_t maximumBodyLength_;
  const bool guard_;
  const Notify notify_;
  void* owner_;
  Loader* loader_ = nullptr;
  // Loader thread only.
  std::size_t headBytes_ = 0;
  std::int64_t bodyBytes_ = 0;
  bool inHead_ = false;
  bool watching_ = false;
  int requestsSent_ = 0;
  bool connectionClosed_ = false;
  char errorText_[CURL_ERROR_SIZE];
  // Guarded by mutex_.
  std::mutex mutex_;
  State state_ = State::kRunning;
  std::vector<LoaderEvent> events_;
  std::size_t heldBytes_ = 0;
  bool told_ = false;
  bool paused_ = false;
  curl_slist* headersToFree_ = nullptr;
};

class Loader {
 public:
  // The loader for a load to `origin`: of those holding an idle connection
  // to it (by their `idle`) if any, else of all, the one with the fewest
  // jobs. Null when this process has none (a machine with fewer than four
  // processors). Loaders are made on first use and serve to the end.
  // Network thread only.
  static Loader* pick(std::size_t origin);
  // Any thread: the loader takes the job's transfer over (guarantee 1).
  // With `lateWakeUp`, a sleeping loader is not woken now: true is returned
  // then, and the caller must call wakeIfAsleep() before it next waits (a
  // burst of starts wakes each loader once, after the last of them).
  static bool start(Loader* loader, const std::shared_ptr<LoaderJob>& job, bool lateWakeUp);
  // Wakes the loader if it sleeps with work queued (see start()).
  void wakeIfAsleep();

  // The loader's connections, as the network thread counts them (network
  // thread only).
  IdleConnections idle;

 private:
  static const std::vector<Loader*>& loaders();
  friend class LoaderJob;
  Loader();
  void run();
  // Tells the loader that work was queued; true when it sleeps and must be
  // woken (done here unless `late`).
  bool wake(bool late = false);
  void finish(const std::shared_ptr<LoaderJob>& job, CURLcode result, bool folded);
  static void freeHandle(LoaderJob& job);

  // Polls the loader's sockets for a short, adaptive time while it has
  // transfers (platform/dispatch/spin_budget.h); true when something came
  // in or work was queued. Loader thread only.
  bool pollBeforeSleeping();

  CURLM* multi_;
  std::atomic<int> jobs_{0};
  // Set by wake(): work was queued for the loader's next pass.
  std::atomic<bool> queued_{false};
  // The loader sleeps in curl_multi_poll, or is about to: only then does
  // wake() write to its wake-up (a busy or polling loader sees queued_).
  std::atomic<bool> asleep_{false};
  // The loader's poll before it sleeps: the replies of a burst of loads
  // come some microseconds apart, and each one taken while polling spares
  // the loader a wake-up. Loader thread only.
  dispatch::SpinBudget spin_{dispatch::SpinBudget::kMaxMicros};
  std::mutex mutex_;
  std::vector<std::shared_ptr<LoaderJob>> incoming_, stopping_, resuming_;
  // Jobs guarantee 3 stopped in the last pass (loader thread only).
  std::vector<std::shared_ptr<LoaderJob>> guarded_;
};

}  // namespace platform::urlloading::detail
