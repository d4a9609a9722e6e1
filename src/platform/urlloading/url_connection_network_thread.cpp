// URLConnection's network thread: libcurl's multi handle driven socket by
// socket beside the thread's run loop.
#include <curl/curl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/urlloading/poll_gate.h"
#include "platform/urlloading/url_connection.h"
#include "platform/urlloading/url_connection_internal.h"

namespace platform::urlloading {

int NetworkThread::Impl::socketCallback(CURL*, curl_socket_t socket, int what, void* userp, void*) {
  auto* impl = static_cast<Impl*>(userp);
  auto& sockets = impl->sockets;
  auto it = std::find_if(sockets.begin(), sockets.end(), [socket](const WatchedSocket& watched) {
    return watched.socket == socket;
  });
  if (what == CURL_POLL_REMOVE) {
    if (it != sockets.end()) {
      *it = sockets.back();
      sockets.pop_back();
    }
    return 0;
  }
  short events = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
  if (it != sockets.end()) {
    it->events = events;
  } else {
    sockets.push_back({socket, events});
  }
  return 0;
}

int NetworkThread::Impl::timerCallback(CURLM*, long timeoutMs, void* userp) {
  auto* impl = static_cast<Impl*>(userp);
  impl->curlDeadline = timeoutMs < 0 ? runloop::Clock::time_point::max()
                                     : runloop::Clock::now() + std::chrono::milliseconds(timeoutMs);
  return 0;
}

void NetworkThread::Impl::run() {
  pthread_setname_np(pthread_self(), kNetworkThreadName);
  loop = &runloop::RunLoop::current();
  loop->setDriver(this);
  {
    std::lock_guard lock(mutex);
    id = std::this_thread::get_id();
    ready = true;
  }
  cv.notify_all();
  bool handledEvents = false;  // the last wait ended on a socket event
  // Start of the poll that found nothing before the thread went to sleep.
  std::optional<runloop::Clock::time_point> missedPollStart;
  for (;;) {
    // A write to the wake fd, if any, is read by the poll that sees it.
    const bool woken = wakeRequested.exchange(false, std::memory_order_acq_rel);
    runLazyBlocks();
    // The last load under way has just ended, and no block was handed over
    // since: its finish (an idle block) has no other work to wait for, and
    // goes before a pass over the run loop and the timers.
    if (!woken && active.empty() && runIdleBlocks()) continue;
    const auto next = loop->processPending(runloop::kDefaultMode, betweenBlocks);
    wakeLoaders();
    const long waitMs = runTimersAndComputeWait(next);
    // Loads the timers' callbacks began (a redirect's next request, say).
    wakeLoaders();
    if (waitMs <= 0) continue;
    if (runIdleBlocks()) continue;
    // Poll before sleeping only right after work: an idle loop just sleeps.
    if (woken || handledEvents || !active.empty()) {
      handledEvents = false;
      const auto pollStart = runloop::Clock::now();
      if (pollBeforeSleeping(waitMs)) {
        handledEvents = true;
        continue;
      }
      missedPollStart = pollStart;
    }
    asleep.store(true, std::memory_order_seq_cst);
    if (wakeRequested.load(std::memory_order_seq_cst)) {
      asleep.store(false, std::memory_order_relaxed);
      learnFromSleep(missedPollStart);
      continue;
    }
    handledEvents = pollOnce(static_cast<int>(waitMs));
    asleep.store(false, std::memory_order_relaxed);
    if (handledEvents) {
      learnFromSleep(missedPollStart);
      dispatchSocketEvents();
    }
    missedPollStart.reset();
  }
}

long NetworkThread::Impl::runTimersAndComputeWait(runloop::Clock::time_point next) {
  auto now = runloop::Clock::now();
  if (runDueCurlTimers(now)) now = runloop::Clock::now();
  // Blocks the timers and callbacks above queued run before any wait.
  if (wakeRequested.load(std::memory_order_acquire)) return 0;
  next = std::min({next, checkIdleTimeouts(), curlDeadline});
  if (next <= now) return 0;
  long waitMs = 1000;
  if (next != runloop::Clock::time_point::max()) {
    // Round up so a timer is never woken for early.
    auto until = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    waitMs = std::min<long>(waitMs, static_cast<long>(until));
  }
  return waitMs;
}

// Work that came soon after a poll gave up would have been found by a
// longer one: the budget learns from it, as from a poll that found work.
// Otherwise a few slow answers in a row (the thread or the server was
// descheduled) would halve the budget down to nothing, and every answer
// after them would wake a sleeping thread until a probe found work again.
void NetworkThread::Impl::learnFromSleep(
    std::optional<runloop::Clock::time_point>& missedPollStart) {
  if (!missedPollStart) return;
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(runloop::Clock::now() -
                                                                            *missedPollStart)
                          .count();
  missedPollStart.reset();
  if (waited < platform::dispatch::SpinBudget::kMaxMicros) spin.found(static_cast<int>(waited));
}

bool NetworkThread::Impl::pollOnce(int timeoutMs) {
  pollSet.clear();
  pollSet.push_back(pollfd{wakeFd, POLLIN, 0});
  for (const WatchedSocket& watched : sockets) {
    pollSet.push_back(pollfd{watched.socket, watched.events, 0});
  }
  int n = ::poll(pollSet.data(), pollSet.size(), timeoutMs);
  if (n <= 0) return false;
  if (pollSet[0].revents) {
    std::uint64_t count;
    ssize_t ignored = ::read(wakeFd, &count, sizeof count);
    (void)ignored;
  }
  return true;
}

bool NetworkThread::Impl::runDueCurlTimers(runloop::Clock::time_point now) {
  added = false;
  addedCount = 0;
  if (curlDeadline > now) return false;
  curlDeadline = runloop::Clock::time_point::max();
  int running = 0;
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  drainMessages();
  return true;
}

void NetworkThread::Impl::serveBetweenBlocks() {
  if (!loadersToWake.empty() && !moreBlocksWait()) wakeLoaders();
  if (!added) return;
  // Only loads that went out before can have an answer in; with none, a
  // look at the sockets is a system call for nothing (a lone request pays
  // for it in its latency).
  const bool othersOut = active.size() > addedCount;
  // libcurl's due timers send what the block added; then one look at the
  // sockets takes in the answers that came before or while it was sent
  // (when other loads are out), or what it set going that waits to write (a
  // new connection, say). A burst of starts costs one look each.
  const bool ran = runDueCurlTimers(runloop::Clock::now());
  if ((othersOut || (ran && waitsToWrite())) && pollOnce(0)) dispatchSocketEvents();
}

void NetworkThread::Impl::dispatchSocketEvents() {
  // pollSet is a copy: the callbacks below may change `sockets`. A socket
  // closed and reopened under the same number meanwhile gets at worst a
  // spurious event, which libcurl tolerates.
  for (std::size_t i = 1; i < pollSet.size(); ++i) {
    const short revents = pollSet[i].revents;
    if (!revents) continue;
    int mask = 0;
    if (revents & (POLLIN | POLLHUP)) mask |= CURL_CSELECT_IN;
    if (revents & POLLOUT) mask |= CURL_CSELECT_OUT;
    if (revents & (POLLERR | POLLNVAL)) mask |= CURL_CSELECT_ERR;
    int running = 0;
    curl_multi_socket_action(multi, pollSet[i].fd, mask, &running);
    // Each load that ended is reported at once, not after the others.
    drainMessages();
  }
}

// Polls without sleeping for at most the adaptive budget (and never past
// `waitMs`); true when a socket became ready or a block was handed over.
bool NetworkThread::Impl::pollBeforeSleeping(long waitMs) {
  PollGate& gate = PollGate::shared();
  const auto start = runloop::Clock::now();
  // Processors are scarce: polling would hold one from whoever answers.
  if (!gate.isOpen(start)) return false;
  const int budget = static_cast<int>(std::min<long>(spin.next(), waitMs * 1000));
  if (budget <= 0) return false;
  const auto deadline = start + std::chrono::microseconds(budget);
  bool found = false;
  auto now = start;
  for (;;) {
    if (wakeRequested.load(std::memory_order_acquire)) {
      found = true;
      break;
    }
    const bool polled = pollOnce(0);
    now = runloop::Clock::now();
    if (polled) {
      dispatchSocketEvents();
      found = true;
      break;
    }
    if (now >= deadline) break;
    // Between looks the processor goes to whoever else wants it: on a busy
    // machine that is often the server or the caller this thread waits for.
    std::this_thread::yield();
  }
  gate.windowEnded(start, now);
  if (found) {
    const int waited = static_cast<int>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
    spin.found(waited);
  } else {
    spin.missed();
  }
  return found;
}

void NetworkThread::Impl::drainMessages() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active.find(msg->easy_handle);
    if (it == active.end()) continue;
    std::shared_ptr<URLConnection> conn = it->second;
    CURLcode result = msg->data.result;
    if (conn->transfer_) conn->transfer_->onDone(result);
  }
  if (stopped.empty()) return;
  std::vector<std::shared_ptr<URLConnection>> loads;
  loads.swap(stopped);
  for (const auto& conn : loads) {
    // Unless its end was reported above.
    URLConnection::Transfer* t = conn->transfer_.get();
    if (t && t->easy && t->dropEasy && t->pendingError) t->fail(*t->pendingError);
  }
}

runloop::Clock::time_point NetworkThread::Impl::checkIdleTimeouts() {
  auto now = runloop::Clock::now();
  auto next = runloop::Clock::time_point::max();
  std::vector<std::shared_ptr<URLConnection>> expired;
  for (auto& [easy, conn] : active) {
    if (!conn->transfer_) continue;
    auto limit = std::chrono::duration_cast<runloop::Clock::duration>(
        std::chrono::duration<double>(std::max(0.001, conn->current_->timeoutInterval())));
    auto deadline = conn->transfer_->lastActivity + limit;
    // The whole load, however steadily the server trickles bytes.
    if (const double total = conn->current_->maximumDuration(); total > 0) {
      deadline = std::min(deadline, conn->transfer_->loadStarted +
                                        std::chrono::duration_cast<runloop::Clock::duration>(
                                            std::chrono::duration<double>(total)));
    }
    if (deadline <= now) {
      expired.push_back(conn);
    } else {
      next = std::min(next, deadline);
    }
  }
  for (auto& conn : expired) {
    if (conn->transfer_)
      conn->transfer_->fail(makeURLError(kURLErrorTimedOut, conn->current_->url()));
  }
  return next;
}

NetworkThread::NetworkThread() : impl_(new Impl) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  impl_->multi = curl_multi_init();
  impl_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETFUNCTION, &Impl::socketCallback);
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETDATA, impl_);
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERFUNCTION, &Impl::timerCallback);
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERDATA, impl_);
  // Keep idle keep-alive connections even while few transfers run.
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, 64L);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  impl_->thread = std::thread([impl = impl_] {
    dispatch::ensureAlternateSignalStack();  // a crash here is recorded too
    impl->run();
  });
  impl_->thread.detach();
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait(lock, [&] { return impl_->ready; });
}

NetworkThread& NetworkThread::shared() {
  static NetworkThread* thread = new NetworkThread();  // never destroyed: it serves to the end
  return *thread;
}

void NetworkThread::perform(std::function<void()> block) {
  impl_->performed.fetch_add(1, std::memory_order_release);
  impl_->loop->perform(std::move(block));
}

void NetworkThread::performLazily(std::function<void()> block) {
  std::lock_guard lock(impl_->lazyMutex);
  impl_->lazy.push_back(std::move(block));
  impl_->lazyPending.store(true, std::memory_order_release);
}

void NetworkThread::performWhenIdle(std::function<void()> block) {
  impl_->whenIdle.push_back(std::move(block));
}

bool NetworkThread::isCurrent() const { return std::this_thread::get_id() == impl_->id; }

runloop::RunLoop& NetworkThread::runLoop() { return *impl_->loop; }

}  // namespace platform::urlloading
