// The private state of the URL connection layer, shared by its sources:
// the network thread's implementation (url_connection_network_thread.cpp)
// and one load's transfer (url_connection_transfer.cpp). See
// url_connection.h for what the layer guarantees.
//
// Thread safety: network thread only, as url_connection.h says.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/spin_budget.h"
#include "platform/dispatch/thread_crash_info.h"
#include "platform/urlloading/stream.h"
#include "platform/urlloading/url_connection.h"
#include "platform/urlloading/url_loader.h"

namespace platform::urlloading {

// The network thread, with transfers under way or just handed work, polls
// its sockets and its run loop without sleeping before it blocks, for an
// adaptive budget (platform/dispatch/spin_budget.h): a reply on a local or
// nearby server, or the next request of a caller that just got its answer,
// then is taken up without waking the thread; an idle or slow link ends up
// sleeping at once.

struct NetworkThread::Impl : runloop::RunLoop::Driver {
  CURLM* multi = nullptr;
  // TLS sessions of every HTTPS transfer, so that a new connection to a
  // server seen before resumes its session. Used on this thread only, so it
  // needs no lock.
  CURLSH* share = nullptr;
  std::thread thread;
  std::thread::id id;
  runloop::RunLoop* loop = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  // Network thread only.
  std::unordered_map<CURL*, std::shared_ptr<URLConnection>> active;
  // Of those, the loads whose socket work runs on a loader.
  std::size_t onLoaders = 0;
  // The multi handle's own idle connections (see detail::IdleConnections).
  detail::IdleConnections idleConnections;
  // Sleeping loaders given work by a burst of starts, woken once the burst
  // has run (or before this thread waits): one wake-up each per burst.
  std::vector<detail::Loader*> loadersToWake;
  void wakeLoaders() {
    if (loadersToWake.empty()) return;
    for (detail::Loader* loader : loadersToWake) loader->wakeIfAsleep();
    loadersToWake.clear();
  }
  // Easy handles of finished transfers, for the next ones: a fresh handle
  // costs allocations and buffer set-up on every request. Connections stay
  // with the multi handle either way. A handle is reset to its defaults
  // before it serves a transfer unlike its last one, so no option, callback
  // or credential of one transfer reaches the next; a plain GET (no body,
  // no credential) sets every option the plain GET of the same scheme
  // before it set, so one may follow another without the reset (a reset
  // costs each request microseconds). So does a plain POST (a body held in
  // memory, no credential) after the plain POST of the same scheme: its
  // body, size, progress callback and header list. Over https that
  // includes the trust callbacks and their data, which each transfer sets
  // to its own.
  enum class EasyUse : std::uint8_t {
    kClean,
    kPlainGet,
    kPlainSecureGet,
    kPlainPost,
    kPlainSecurePost
  };
  static bool isPlainGet(EasyUse use) {
    return use == EasyUse::kPlainGet || use == EasyUse::kPlainSecureGet;
  }
  // A plain GET's or POST's handle also keeps its header list (still set on
  // it): the next such load with the same fields sends it again without
  // building it.
  struct IdleEasy {
    CURL* easy;
    EasyUse use;
    curl_slist* headers;
  };
  std::vector<IdleEasy> idleEasies;
  static constexpr std::size_t kMaximumIdleEasies = 32;

  // A handle for a transfer of kind `use`, the latest one that served the
  // same kind when there is one. `keeps`: the handle still holds the
  // options of that kind, and `keptHeaders` (now the caller's) the header
  // list it still points at.
  CURL* takeEasy(EasyUse use, bool& keeps, curl_slist*& keptHeaders) {
    keeps = false;
    keptHeaders = nullptr;
    if (idleEasies.empty()) return newEasy();
    // The latest handle of the same kind: a plain GET's keeps its options,
    // and a clean one is reset already.
    auto it = idleEasies.end();
    for (auto same = idleEasies.rbegin(); same != idleEasies.rend(); ++same) {
      if (same->use == use) {
        it = std::prev(same.base());
        break;
      }
    }
    if (it == idleEasies.end() && use != EasyUse::kClean && !isPlainGet(use)) {
      // A plain POST with none of its own takes a clean handle if there is
      // one.
      for (auto clean = idleEasies.rbegin(); clean != idleEasies.rend(); ++clean) {
        if (clean->use == EasyUse::kClean) {
          it = std::prev(clean.base());
          break;
        }
      }
    }
    if (it == idleEasies.end()) {
      // A load that is not a plain GET takes a new handle rather than reset
      // a plain GET's: otherwise, where such loads and plain GETs take
      // turns (a login's POST before its GETs), each of them resets the
      // GETs' handle, and the next GET sets it up afresh. The new handle
      // stays for the next such load (clean, or kept by a plain POST).
      if (!isPlainGet(use) && idleEasies.size() < kMaximumIdleEasies) return newEasy();
      it = idleEasies.end() - 1;
    }
    const IdleEasy idle = *it;
    idleEasies.erase(it);
    if (idle.use != EasyUse::kClean) {
      if (idle.use == use) {
        keeps = true;
        keptHeaders = idle.headers;
      } else {
        curl_easy_reset(idle.easy);
        curl_slist_free_all(idle.headers);
      }
    }
    return idle.easy;
  }
  // A new handle, on the shared TLS session cache from the start: a handle
  // whose first transfer runs without it makes a session cache of its own,
  // which libcurl drops without freeing when the handle joins the shared
  // one later (a reset keeps the share, so this holds for good).
  CURL* newEasy() {
    CURL* easy = curl_easy_init();
    if (easy) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    return easy;
  }
  // libcurl from 7.83.0 up to 8.1.0 keeps a pointer to the last response
  // header field it stored for its header API, and frees the fields when
  // the handle's next transfer starts without clearing that pointer (a
  // reset does not clear it either). A response whose first field line
  // begins with a space or tab (a folded line with a colon in it) is then
  // "unfolded" onto the freed field: libcurl reads and reallocates freed
  // memory. A new handle has no such pointer and refuses the line. There
  // handles are still reused, and each head's first field line is looked
  // at before libcurl stores it (Transfer::debugCallback): a folded one
  // stops the load as a new handle would, and the handle is dropped.
  const bool guardFirstFieldLine = [] {
    const unsigned version = curl_version_info(CURLVERSION_NOW)->version_num;
    return version >= 0x075300 && version < 0x080100;
  }();
  // Loads the guard stopped (network thread only): failed once libcurl
  // has returned, as a load cannot leave the multi handle from inside it.
  std::vector<std::shared_ptr<URLConnection>> stopped;
  // Takes `headers`, the list the handle was given.
  void recycleEasy(CURL* easy, EasyUse use, curl_slist* headers) {
    if (idleEasies.size() >= kMaximumIdleEasies) {
      curl_easy_cleanup(easy);
      curl_slist_free_all(headers);
      return;
    }
    if (use == EasyUse::kClean) {
      curl_easy_reset(easy);
      curl_slist_free_all(headers);
      headers = nullptr;
    }
    idleEasies.push_back({easy, use, headers});
  }

  // Sockets libcurl asked to watch (network thread only), with the poll
  // events it wants, and its timer: transfers are driven per socket
  // (curl_multi_socket_action), so an event costs the work of its own
  // transfer, not a pass over every transfer in the multi handle.
  // A list, not a map: libcurl lets a kept connection's socket go when its
  // transfer ends and asks for it again with the next one, so each request
  // would cost a map entry made and freed; the list keeps its room.
  struct WatchedSocket {
    curl_socket_t socket;
    short events;
  };
  std::vector<WatchedSocket> sockets;
  runloop::Clock::time_point curlDeadline = runloop::Clock::time_point::max();
  std::vector<pollfd> pollSet;

  // Wake-ups: an eventfd in the poll set, written only while the thread
  // sleeps in poll() or is about to. wakeRequested is set first and
  // cleared by the loop before it runs blocks: a busy or polling thread
  // sees the flag and costs the caller no system call, and a burst of
  // perform() calls costs at most one write.
  int wakeFd = -1;
  std::atomic<bool> wakeRequested{false};
  std::atomic<bool> asleep{false};
  // Blocks for the thread's next round that need not wake it (see
  // NetworkThread::performLazily).
  std::mutex lazyMutex;
  std::vector<std::function<void()>> lazy;
  std::atomic<bool> lazyPending{false};
  void runLazyBlocks() {
    if (!lazyPending.load(std::memory_order_acquire)) return;
    std::vector<std::function<void()>> blocks;
    {
      std::lock_guard lock(lazyMutex);
      blocks.swap(lazy);
      lazyPending.store(false, std::memory_order_relaxed);
    }
    for (auto& block : blocks) {
      block();
      block = nullptr;
    }
  }
  // Blocks for when the thread has no work at hand (network thread only;
  // see NetworkThread::performWhenIdle), and the ones of the round that
  // runs: the two lists trade places each round and keep their room, so a
  // round costs no allocation (a request has two such blocks).
  std::vector<std::function<void()>> whenIdle;
  std::vector<std::function<void()>> idleRunning;
  // Blocks handed over through NetworkThread::perform, and blocks the loop
  // has run (network thread only): while more were handed over than ran,
  // others wait behind the one running (a burst of starts, say).
  std::atomic<std::uint64_t> performed{0};
  std::uint64_t blocksRun = 0;
  bool moreBlocksWait() const {
    // Blocks queued on the run loop directly count as run only: a miss
    // then says no block waits, which costs a burst its spread, no more.
    return static_cast<std::int64_t>(performed.load(std::memory_order_acquire) - blocksRun) > 1;
  }
  // Runs them; true when there were any (they may have queued work).
  bool runIdleBlocks() {
    if (whenIdle.empty()) return false;
    // Blocks queued by these go to the next round.
    idleRunning.swap(whenIdle);
    for (auto& block : idleRunning) {
      block();
      block = nullptr;
    }
    idleRunning.clear();
    return true;
  }
  // Adaptive length of the poll before sleeping (see pollBeforeSleeping).
  platform::dispatch::SpinBudget spin{platform::dispatch::SpinBudget::kMaxMicros};

  void wakeUp() override {
    if (wakeRequested.exchange(true, std::memory_order_seq_cst)) return;
    // The thread itself sees the flag before it next waits.
    if (std::this_thread::get_id() == id) return;
    // run() marks itself asleep before it reads the flag a last time, and
    // this reads the mark after setting the flag: one of the two sees the
    // other, so either the thread does not sleep or it is written to.
    if (!asleep.load(std::memory_order_seq_cst)) return;
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    (void)ignored;
  }
  void scheduleWakeUp(runloop::Clock::time_point) override {}
  void run();
  // Runs due curl timers; returns the wait in milliseconds until the next
  // event of the loop, the run loop's own being `next` (0: go round again
  // at once).
  long runTimersAndComputeWait(runloop::Clock::time_point next);
  bool pollBeforeSleeping(long waitMs);
  void learnFromSleep(std::optional<runloop::Clock::time_point>& missedPollStart);
  // poll() over the wake fd and curl's sockets; false when nothing was ready.
  bool pollOnce(int timeoutMs);
  void dispatchSocketEvents();
  void drainMessages();
  static int socketCallback(CURL*, curl_socket_t socket, int what, void* userp, void*);
  static int timerCallback(CURLM*, long timeoutMs, void* userp);
  runloop::Clock::time_point checkIdleTimeouts();

  // A transfer was added since libcurl last ran its due timers, and how
  // many were.
  bool added = false;
  std::size_t addedCount = 0;
  // curl waits for one of its sockets to take data (a connection being
  // made, a body being sent).
  bool waitsToWrite() const {
    for (const WatchedSocket& watched : sockets) {
      if (watched.events & POLLOUT) return true;
    }
    return false;
  }
  // Runs libcurl's timers when due (a transfer just added is due at once);
  // true when they ran.
  bool runDueCurlTimers(runloop::Clock::time_point now);
  // Between two blocks of the loop: sends what the block added and takes in
  // the answers that arrived meanwhile, so that a burst of starts neither
  // waits to be sent nor holds back the ends of the loads it began first.
  void serveBetweenBlocks();
  std::function<void()> betweenBlocks = [this] {
    ++blocksRun;
    serveBetweenBlocks();
  };
};

struct URLConnection::Transfer {
  enum class Answer { kNone, kUseCredential, kContinue, kCancel };
  struct Sender : AuthenticationChallengeSender {
    Answer answer = Answer::kNone;
    URLCredential credential;
    void useCredential(const URLCredential& c, const AuthenticationChallenge&) override {
      if (answer != Answer::kNone) return;
      answer = Answer::kUseCredential;
      credential = c;
    }
    void continueWithoutCredential(const AuthenticationChallenge&) override {
      if (answer == Answer::kNone) answer = Answer::kContinue;
    }
    void cancel(const AuthenticationChallenge&) override {
      if (answer == Answer::kNone) answer = Answer::kCancel;
    }
  };

  explicit Transfer(URLConnection* c) : conn(c) {}
  ~Transfer() { release(); }

  URLConnection* conn;
  NetworkThread::Impl* thread = NetworkThread::shared().impl_;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  bool added = false;
  // How the handle is used (see NetworkThread::Impl::takeEasy).
  NetworkThread::Impl::EasyUse use = NetworkThread::Impl::EasyUse::kClean;

  // Per attempt.
  long status = 0;
  HeaderFields headers;
  bool responseDelivered = false;
  bool discardBody = false;
  // Held apart: a request is large, and a Transfer of more than about 1 KiB
  // costs every load a slow trip through the allocator.
  std::unique_ptr<URLRequest> pendingRestart;
  std::int64_t uploadReported = 0;
  std::int64_t uploadExpected = -1;
  std::optional<URLResponse> response;
  // Bytes of the response head and of the body so far (a discarded body
  // of a redirect counts too: the limits bound what the server may send).
  std::size_t headBytes = 0;
  std::int64_t bodyBytes = 0;
  // Per load.
  runloop::Clock::time_point loadStarted = runloop::Clock::now();
  int redirects = 0;
  long authFailures = 0;
  std::optional<URLCredential> credential;
  std::optional<Error> pendingError;
  bool trustRejected = false;
  // Per attempt: the server of this attempt's connection was judged (in the
  // handshake of a new connection, or before the request on a kept one).
  bool trustEvaluated = false;
  // Per attempt: times the request was about to be sent (prerequestCallback).
  // libcurl sends a request again, on another connection, when the kept one
  // it went on turned out closed before any byte of the response came; that
  // second time is stopped (`connectionClosed`), and the load decides
  // whether to repeat the request (onDone).
  std::uint8_t requestsSent = 0;
  bool connectionClosed = false;
  // This attempt repeats a request whose kept connection was found closed:
  // it takes a new connection, and is not repeated again.
  bool repeating = false;
  // Per attempt: libcurl ended the transfer well. The handle of one that
  // did not is not used again: libcurl keeps state of a transfer on its
  // handle that outlasts the transfer, and some of it even a reset. It
  // counts the times it sent a request again over the handle's whole life
  // (up to a reset), and refuses a sixth time with "Connection died, tried
  // 5 times before giving up", however long ago the first five were; and a
  // repeat whose new connection then failed leaves the rewind of the body
  // it owed to the next transfer, which a body read from a stream cannot
  // give ("necessary data rewind wasn't possible").
  bool endedWell = false;
  // Per attempt (NetworkThread::Impl::guardFirstFieldLine): a status line
  // came and the next line of its head is still to be looked at; the guard
  // stopped the load, and its handle goes.
  bool watchingFirstFieldLine = false;
  bool dropEasy = false;
  runloop::Clock::time_point lastActivity = runloop::Clock::now();
  // Per attempt: libcurl's text of the failure (its error buffer; a
  // loader's is copied here when the attempt ends). libcurl tells some
  // failures apart only there (classifyFailure).
  char errorText[CURL_ERROR_SIZE];
  // Set while this attempt's socket work runs on a loader (url_loader.h):
  // the handle is the loader's until the job's end is played here.
  std::shared_ptr<detail::LoaderJob> job;
  // Per attempt: a plain http GET counts its connection (IdleConnections)
  // in the pool of `pool`, the loader it went to, or of this thread's multi
  // handle when null.
  bool countsConnection = false;
  detail::Loader* pool = nullptr;
  std::size_t origin = 0;

  std::shared_ptr<URLConnection> self() { return conn->shared_from_this(); }
  bool cancelled() const { return conn->cancelled_.load(); }
  void touch() { lastActivity = runloop::Clock::now(); }

  void release() {
    if (job) {
      --thread->onLoaders;
      auto j = std::move(job);
      if (j->letGo(headerList)) {
        // The loader frees the handle and its header list.
        easy = nullptr;
        headerList = nullptr;
        added = false;
        watchingFirstFieldLine = false;
        dropEasy = false;
        return;
      }
      takeCallbacksBack();
    }
    if (easy) {
      if (added) curl_multi_remove_handle(thread->multi, easy);
      if (dropEasy || !endedWell) {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
      } else {
        // The buffer goes with this transfer.
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        if (watchingFirstFieldLine) curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
        thread->recycleEasy(easy, use, headerList);
      }
    } else if (headerList) {
      curl_slist_free_all(headerList);
    }
    easy = nullptr;
    added = false;
    headerList = nullptr;
    watchingFirstFieldLine = false;
    dropEasy = false;
  }

  // Removes the transfer from the loop. The connection stays alive through
  // the caller's reference.
  void detach() {
    CURL* e = easy;
    release();
    if (e) thread->active.erase(e);
  }

  bool begin();
  // begin's steps: the method and the body (`bodyFields`, the fields to be
  // sent, set exactly when the request has a body: its "Content-Length"
  // is read for a streamed body and taken out, libcurl sends its own).
  void setMethodAndBody(bool keepsPlainGet, HeaderFields* bodyFields);
  // The header lines of `sent`, on the handle's kept list when that holds
  // the same lines (else the kept list is freed).
  void setHeaderLines(const HeaderFields& sent, curl_slist* keptHeaders, bool hasBody);
  // Basic authentication with the credential, and for https the trust and
  // connection reuse options (`keeps`: the handle has those of a load of
  // the same kind, but for the callbacks' data).
  void setCredentialAndTLS(bool keeps, bool hasStream);
  // Hands the attempt's socket work to a loader when the network thread
  // has loads enough of its own; true when it did.
  bool beginOnLoader();
  // A counted attempt ended well: its connection is idle in its pool again.
  void giveConnectionBack();
  // Plays what the loader recorded through the callbacks below, as if
  // libcurl had called them here.
  void playLoaderEvents();
  // The handle is this thread's again: its callbacks are this class's.
  void takeCallbacksBack();
  void fail(const Error& error);
  void finish();
  void onDone(CURLcode result);
  // The error of an attempt libcurl ended with `result` (not CURLE_OK).
  Error classifyFailure(CURLcode result);
  bool onHeadersComplete();
  // Refuses (pendingError) an invalid "Content-Length" of `resp`, or one
  // over the request's limit.
  bool checkContentLength(const URLResponse& resp);
  bool overLimit(std::int64_t received) const {
    const std::int64_t limit = conn->current_->maximumResponseLength();
    return limit >= 0 && received > limit;
  }
  // Judges the chain `leaf` and `chain` (either may be null) the server
  // presented. `ssl`: the TLS connection whose server presented it
  // (remembers the policies that accepted it for that leaf; guarantee 3),
  // or nullptr.
  bool evaluateServerTrust(X509* leaf, STACK_OF(X509) * chain, SSL* ssl);
  bool evaluateKeptConnection();

  static size_t headerCallback(char* data, size_t size, size_t n, void* userp);
  static size_t writeCallback(char* data, size_t size, size_t n, void* userp);
  static size_t readCallback(char* data, size_t size, size_t n, void* userp);
  static int progressCallback(void* userp, curl_off_t, curl_off_t, curl_off_t ultotal,
                              curl_off_t ulnow);
  static CURLcode sslContextCallback(CURL*, void* sslctx, void* userp);
  static int verifyChainCallback(X509_STORE_CTX* ctx, void* arg);
  static int prerequestCallback(void* userp, char*, char*, int, int);
  static int debugCallback(CURL* easy, curl_infotype type, char* data, size_t size, void* userp);
};

}  // namespace platform::urlloading
