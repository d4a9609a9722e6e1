/*
 * Exercises NKURLConnectionOperation and its JSON subclass against a local HTTPTestServer: the
 * state table, start and finish notifications, completion blocks, cancel, pause and resume, output
 * streams, charsets, progress and archiving. Most tests build an operation with requestFor, then
 * either call start() directly or add it to an OperationQueue, and wait with waitUntilFinished or
 * waitUntilAllOperationsAreFinished. Notifications and main-queue callbacks arrive asynchronously,
 * so tests pump the main queue with runMainUntil before checking them. Per-operation records are
 * keyed by identity(op), which lines up with the object pointer a notification carries.
 */
#include "net/http/url_connection_operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http/http_test_util.h"
#include "net/http/json_request_operation.h"
#include "platform/dispatch/dispatch.h"
#include "platform/operations/operation_queue.h"
#include "platform/system/notification_center.h"
#include "support/http_test_server.h"

namespace {

using http_test::requestFor;
using http_test::runMainUntil;
using net::http::NKURLConnectionOperation;
using test_support::HTTPReply;
using test_support::HTTPTestServer;

// Counts the start and finish notifications of one operation.
struct NotificationCounter {
  std::atomic<int> starts{0}, finishes{0};
  // Tokens of the two observers, handed back by the destructor.
  platform::NotificationCenter::ObserverToken a, b;
  // Passing op as the object limits both observers to this one operation's notifications.
  explicit NotificationCounter(const void* op) {
    auto& center = platform::NotificationCenter::defaultCenter();
    a = center.addObserver(net::http::kNKNetworkingOperationDidStartNotification, op, nullptr,
                           [this](const platform::Notification&) { ++starts; });
    b = center.addObserver(net::http::kNKNetworkingOperationDidFinishNotification, op, nullptr,
                           [this](const platform::Notification&) { ++finishes; });
  }
  // Removes both observers before the counter goes away, since their callbacks capture this.
  ~NotificationCounter() {
    platform::NotificationCenter::defaultCenter().removeObserver(a);
    platform::NotificationCenter::defaultCenter().removeObserver(b);
  }
};

// Goes through shared_ptr<platform::Operation> so the address is that of the Operation base, which
// the event maps below compare with the object pointer a notification carries; it serves only as a
// key.
const void* identity(const NKURLConnectionOperation::Ptr& op) {
  return std::shared_ptr<void>(std::static_pointer_cast<platform::Operation>(op)).get();
}

// Ready may go to executing or paused, and to finished only with the third argument true;
// executing may pause but not return to ready; paused may return to ready but not finish even with
// true; finished never returns to ready.
TEST(NKURLConnectionOperationTest, TransitionTable) {
  using Op = NKURLConnectionOperation;
  EXPECT_TRUE(Op::stateTransitionIsValid(Op::kReady, Op::kExecuting, false));
  EXPECT_TRUE(Op::stateTransitionIsValid(Op::kReady, Op::kPaused, false));
  EXPECT_FALSE(Op::stateTransitionIsValid(Op::kReady, Op::kFinished, false));
  EXPECT_TRUE(Op::stateTransitionIsValid(Op::kReady, Op::kFinished, true));
  EXPECT_FALSE(Op::stateTransitionIsValid(Op::kReady, Op::kReady, false));
  EXPECT_TRUE(Op::stateTransitionIsValid(Op::kExecuting, Op::kPaused, false));
  EXPECT_FALSE(Op::stateTransitionIsValid(Op::kExecuting, Op::kReady, false));
  EXPECT_FALSE(Op::stateTransitionIsValid(Op::kFinished, Op::kReady, true));
  EXPECT_TRUE(Op::stateTransitionIsValid(Op::kPaused, Op::kReady, false));
  EXPECT_FALSE(Op::stateTransitionIsValid(Op::kPaused, Op::kFinished, true));
  // A raw value such as 7 may still move to finished, and keyPathForState falls back to "state"
  // for a value such as 9.
  EXPECT_TRUE(Op::stateTransitionIsValid(7, Op::kFinished, false));
  EXPECT_STREQ(Op::keyPathForState(Op::kPaused), "isPaused");
  EXPECT_STREQ(Op::keyPathForState(9), "state");
}

// One successful load through a queue: the body is read, each notification is posted once, and the
// observers see isExecuting change twice before isFinished changes once.
TEST(NKURLConnectionOperationTest, RunsInAQueueAndPostsStartAndFinish) {
  auto server = HTTPTestServer::start();
  server->setReply("/a", HTTPReply::text(200, "body"));
  auto op = NKURLConnectionOperation::create(requestFor(server->url("/a")));
  NotificationCounter counter(identity(op));
  std::vector<std::string> keys;
  op->addObserver("isExecuting",
                  [&](platform::Operation&, std::string_view k) { keys.emplace_back(k); });
  op->addObserver("isFinished",
                  [&](platform::Operation&, std::string_view k) { keys.emplace_back(k); });
  auto queue = platform::OperationQueue::create();
  queue->addOperation(op);
  // This wait covers the operation only; the notifications are drained from the main queue further
  // down.
  ASSERT_TRUE(queue->waitUntilAllOperationsAreFinished(std::chrono::seconds(15)));
  EXPECT_TRUE(op->isFinished());
  EXPECT_FALSE(op->error());
  EXPECT_EQ(http_test::text(*op->responseData()), "body");
  EXPECT_EQ(op->responseString(), "body");
  // Four bytes: the length of "body".
  EXPECT_EQ(op->totalBytesRead(), 4);
  EXPECT_TRUE(runMainUntil([&] { return counter.starts == 1 && counter.finishes == 1; }));
  // isExecuting is announced when the operation starts executing and again when it stops, then
  // isFinished once.
  EXPECT_EQ(keys, (std::vector<std::string>{"isExecuting", "isExecuting", "isFinished"}));
}

// What the main queue saw of each operation, in order: "start", "finish"
// (the notifications) and "done" (posted by its completion block).
struct MainQueueEvents {
  std::map<const void*, std::vector<std::string>> byOperation;  // main thread only
  std::vector<platform::NotificationCenter::ObserverToken> tokens;
  MainQueueEvents() {
    auto& center = platform::NotificationCenter::defaultCenter();
    for (auto [name, event] :
         {std::pair{net::http::kNKNetworkingOperationDidStartNotification, "start"},
          std::pair{net::http::kNKNetworkingOperationDidFinishNotification, "finish"}}) {
      // A null object observes every operation's notifications; each event is filed under the
      // notification's object so it can be looked up with identity(op).
      tokens.push_back(center.addObserver(name, nullptr, nullptr,
                                          [this, event = event](const platform::Notification& n) {
                                            byOperation[n.object.get()].push_back(event);
                                          }));
    }
  }
  // Removes every observer before the map their callbacks write into is destroyed.
  ~MainQueueEvents() {
    for (auto token : tokens) platform::NotificationCenter::defaultCenter().removeObserver(token);
  }
};

// Forty operations at once: i % 10 == 3 (3, 13, 23, 33) load from a closed port, i % 10 == 7 (7,
// 17, 27, 37) load the delayed "/slow", and the rest load "/n?i", whose handler echoes the target.
// Each must complete exactly once, already finished, off both the main queue and the network
// thread, with its main-queue record reading start, finish, done.
TEST(NKURLConnectionOperationTest, LoadsEndingTogetherEachFinishOnceInOrderOffTheirThreads) {
  auto server = HTTPTestServer::start();
  server->setHandler("/n", [](const test_support::HTTPRecordedRequest& r) {
    return HTTPReply::text(200, "body of " + r.target);
  });
  server->setReply("/slow", [] {
    HTTPReply r = HTTPReply::text(200, "slow");
    // The 0.05 s delay keeps these loads open while the others end.
    r.delaySeconds = 0.05;
    return r;
  }());
  // A port nothing listens on: a load that fails.
  const std::string refused = [] {
    // Started only to obtain a free port, then stopped so nothing listens there.
    auto closed = HTTPTestServer::start();
    std::string url = closed->url("/gone");
    closed->stop();
    return url;
  }();
  MainQueueEvents events;
  auto queue = platform::OperationQueue::create();
  // Flags written from other threads and read by the test after the waits; finishedWhenCompleting
  // and completionOffMainAndNetwork start true and are only ever cleared.
  struct Seen {
    std::atomic<int> completions{0};
    std::atomic<bool> finishedWhenCompleting{true};
    std::atomic<bool> completionOffMainAndNetwork{true};
    std::atomic<bool> startedOnNetworkThread{false};
  };
  constexpr int kCount = 40;
  std::vector<NKURLConnectionOperation::Ptr> ops;
  std::vector<std::unique_ptr<Seen>> seen;
  std::atomic<int> done{0};
  for (int i = 0; i < kCount; ++i) {
    const std::string url = i % 10 == 3   ? refused
                            : i % 10 == 7 ? server->url("/slow")
                                          : server->url("/n?" + std::to_string(i));
    auto op = NKURLConnectionOperation::create(requestFor(url));
    seen.push_back(std::make_unique<Seen>());
    Seen* s = seen.back().get();
    // Notes, when executing begins, whether the announcement came from the shared network thread.
    op->addObserver("isExecuting", [s](platform::Operation& o, std::string_view) {
      if (o.isExecuting()) {
        s->startedOnNetworkThread = platform::urlloading::NetworkThread::shared().isCurrent();
      }
    });
    // A weak reference keeps the completion block, which the operation stores, from owning the
    // operation.
    std::weak_ptr<NKURLConnectionOperation> weak = op;
    const void* key = identity(op);
    op->setCompletionBlock([s, weak, key, &events, &done] {
      auto self = weak.lock();
      s->completions.fetch_add(1);
      // A block that finds its operation gone or not yet finished clears the flag.
      if (!self || !self->isFinished()) s->finishedWhenCompleting = false;
      if (platform::urlloading::NetworkThread::shared().isCurrent() ||
          platform::dispatch::Queue::current() == platform::dispatch::Queue::main()) {
        s->completionOffMainAndNetwork = false;
      }
      // "done" is appended on the main queue, the same queue the notifications are recorded on, so
      // the three entries can be compared in order.
      platform::dispatch::Queue::main()->async([key, &events, &done] {
        events.byOperation[key].push_back("done");
        ++done;
      });
    });
    ops.push_back(op);
  }
  for (auto& op : ops) queue->addOperation(op);
  ASSERT_TRUE(queue->waitUntilAllOperationsAreFinished(std::chrono::seconds(15)));
  // The queue being empty does not mean the main-queue posts have run; this waits for all forty
  // "done" entries.
  ASSERT_TRUE(runMainUntil([&] { return done.load() == kCount; }));
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const auto& op = ops[i];
    EXPECT_TRUE(op->isFinished());
    EXPECT_EQ(seen[i]->completions.load(), 1);
    EXPECT_TRUE(seen[i]->finishedWhenCompleting);
    EXPECT_TRUE(seen[i]->completionOffMainAndNetwork);
    EXPECT_TRUE(seen[i]->startedOnNetworkThread);
    EXPECT_EQ(events.byOperation[identity(op)],
              (std::vector<std::string>{"start", "finish", "done"}));
    if (i % 10 == 3) {
      // The closed port gives the cannot-connect error and no body at all.
      EXPECT_EQ(op->error().code(), platform::urlloading::kURLErrorCannotConnectToHost);
      EXPECT_FALSE(op->responseData());
    } else if (i % 10 == 7) {
      EXPECT_FALSE(op->error());
      EXPECT_EQ(op->responseString(), "slow");
    } else {
      EXPECT_FALSE(op->error());
      EXPECT_EQ(op->responseString(), "body of /n?" + std::to_string(i));
    }
  }
}

// The layer's own completion blocks may finish their operations on the
// network thread (small bodies in memory) or on a global queue (larger
// bodies): either way each callback comes once, on the main queue, after
// the operation's start and finish notifications, with the parsed body.
TEST(NKURLConnectionOperationTest, OwnCompletionBlocksCallBackOnceAfterTheNotifications) {
  auto server = HTTPTestServer::start();
  server->setHandler("/n", [](const test_support::HTTPRecordedRequest& r) {
    return HTTPReply::json("{\"target\": \"" + r.target + "\"}");
  });
  // Ten bytes past kNetworkThreadFinishLimit, so "/large" takes the larger-body path the comment
  // above describes.
  const std::string large(static_cast<std::size_t>(net::http::kNetworkThreadFinishLimit) + 10, 'x');
  server->setReply("/large", HTTPReply::json("{\"pad\": \"" + large + "\"}"));
  // A truncated JSON object with status 200: the load succeeds but parsing fails, so the failure
  // block runs.
  server->setReply("/bad", HTTPReply::json("{\"x\"", 200));
  MainQueueEvents events;
  auto queue = platform::OperationQueue::create();
  constexpr int kCount = 24;
  std::vector<std::shared_ptr<net::http::NKJSONRequestOperation>> ops;
  std::vector<platform::Value> results(kCount);
  std::atomic<int> done{0};
  bool allOnMain = true;
  for (int i = 0; i < kCount; ++i) {
    // Of 24 operations, i % 8 == 5 (5, 13, 21) fetch "/large", i % 8 == 6 (6, 14, 22) fetch
    // "/bad", and the rest fetch "/n?i", whose JSON echoes the target.
    const std::string url = i % 8 == 5   ? server->url("/large")
                            : i % 8 == 6 ? server->url("/bad")
                                         : server->url("/n?" + std::to_string(i));
    auto op = net::http::NKJSONRequestOperation::create(requestFor(url));
    const void* key = identity(op);
    // Called from both blocks: notes whether it runs on the main queue, appends "success" or
    // "failure" after the notifications, stores the parsed value and counts the callback.
    auto record = [&, i, key](const char* what, platform::Value json) {
      allOnMain = allOnMain && platform::dispatch::Queue::main()->isCurrent();
      events.byOperation[key].push_back(what);
      results[i] = std::move(json);
      ++done;
    };
    // The failure side stores an empty Value, which the checks below never read.
    op->setCompletionBlockWithSuccess(
        [record](const auto&, const platform::Value& json) { record("success", json); },
        [record](const auto&, const platform::Error&) { record("failure", platform::Value()); });
    ops.push_back(op);
  }
  for (auto& op : ops) queue->addOperation(op);
  // Waits for all 24 callbacks; the callbacks themselves show the operations have finished.
  ASSERT_TRUE(runMainUntil([&] { return done.load() == kCount; }));
  EXPECT_TRUE(allOnMain);
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const bool bad = i % 8 == 6;
    EXPECT_EQ(events.byOperation[identity(ops[i])],
              (std::vector<std::string>{"start", "finish", bad ? "failure" : "success"}));
    if (i % 8 == 5) {
      // The padding survives parsing at its full length.
      EXPECT_EQ(results[i]["pad"].asString().size(), large.size());
    } else if (!bad) {
      EXPECT_EQ(results[i]["target"].asString(), "/n?" + std::to_string(i));
    }
  }
}

// Start notifications gathered on the network thread are posted once it has
// no work at hand: an operation whose load goes on is announced while it
// runs, also when loads started with it end first and take their own start
// notifications along.
TEST(NKURLConnectionOperationTest, AnnouncesTheStartOfALoadThatGoesOn) {
  auto server = HTTPTestServer::start();
  server->setReply("/quick", HTTPReply::text(200, "quick"));
  HTTPReply hang;
  hang.hang = true;
  server->setReply("/hang", hang);
  MainQueueEvents events;
  auto queue = platform::OperationQueue::create();
  auto slow = NKURLConnectionOperation::create(requestFor(server->url("/hang")));
  std::vector<NKURLConnectionOperation::Ptr> quick;
  for (int i = 0; i < 8; ++i) {
    quick.push_back(NKURLConnectionOperation::create(requestFor(server->url("/quick"))));
  }
  // quick[0] is queued ahead of slow and the other seven after it, so loads started alongside slow
  // end while it still hangs.
  queue->addOperation(quick[0]);
  queue->addOperation(slow);
  for (int i = 1; i < 8; ++i) queue->addOperation(quick[i]);
  // Done once every quick load has both entries and slow has at least its start.
  ASSERT_TRUE(runMainUntil([&] {
    for (auto& op : quick) {
      if (events.byOperation[identity(op)].size() < 2) return false;
    }
    return !events.byOperation[identity(slow)].empty();
  }));
  EXPECT_TRUE(slow->isExecuting());
  EXPECT_EQ(events.byOperation[identity(slow)], std::vector<std::string>{"start"});
  for (auto& op : quick) {
    EXPECT_EQ(events.byOperation[identity(op)], (std::vector<std::string>{"start", "finish"}));
  }
  // Cancelling the hanging load is what lets the queue drain; it then finishes with the cancelled
  // error.
  slow->cancel();
  ASSERT_TRUE(queue->waitUntilAllOperationsAreFinished(std::chrono::seconds(15)));
  ASSERT_TRUE(runMainUntil([&] { return events.byOperation[identity(slow)].size() == 2; }));
  EXPECT_EQ(events.byOperation[identity(slow)], (std::vector<std::string>{"start", "finish"}));
  EXPECT_EQ(slow->error().code(), platform::urlloading::kURLErrorCancelled);
}

TEST(NKURLConnectionOperationTest, CancelsRacingTheEndOfTheLoadEndItOnceEitherWay) {
  auto server = HTTPTestServer::start();
  server->setReply("/a", HTTPReply::text(200, "whole body"));
  MainQueueEvents events;
  auto queue = platform::OperationQueue::create();
  constexpr int kCount = 60;
  std::vector<NKURLConnectionOperation::Ptr> ops;
  std::atomic<int> completions{0};
  for (int i = 0; i < kCount; ++i) {
    auto op = NKURLConnectionOperation::create(requestFor(server->url("/a")));
    // All sixty blocks must run exactly once, whether or not their operation was cancelled.
    op->setCompletionBlock([&] { completions.fetch_add(1); });
    ops.push_back(op);
    queue->addOperation(op);
  }
  // Cancelled while loading, just as the load ends, or after it finished.
  for (int i = 0; i < kCount; ++i) {
    if (i % 3 == 0) ops[i]->cancel();
    if (i % 3 == 1) std::this_thread::yield();
  }
  // Cancels ops 1, 4, ..., 58, which the first loop only yielded past; ops 2, 5, ..., 59 are never
  // cancelled.
  for (int i = 0; i < kCount; i += 3) ops[i + 1]->cancel();
  ASSERT_TRUE(queue->waitUntilAllOperationsAreFinished(std::chrono::seconds(15)));
  // Waits for every completion and for both notifications of every operation.
  ASSERT_TRUE(runMainUntil([&] {
    if (completions.load() != kCount) return false;
    for (auto& op : ops) {
      if (events.byOperation[identity(op)].size() < 2) return false;
    }
    return true;
  }));
  for (auto& op : ops) {
    EXPECT_TRUE(op->isFinished());
    EXPECT_EQ(events.byOperation[identity(op)], (std::vector<std::string>{"start", "finish"}));
    // A cancel that lost the race leaves no error and the whole body; one that won leaves code
    // -999.
    if (op->error()) {
      EXPECT_EQ(op->error().code(), -999);
    } else {
      // Not cut short: an operation that reports success has the whole body.
      EXPECT_EQ(op->responseString(), "whole body");
    }
  }
  EXPECT_EQ(completions.load(), kCount);
}

TEST(NKURLConnectionOperationTest, CancelledBeforeStartStillStartsAndFinishesWithoutLoading) {
  auto server = HTTPTestServer::start();
  auto op = NKURLConnectionOperation::create(requestFor(server->url("/never")));
  NotificationCounter counter(identity(op));
  op->cancel();
  EXPECT_TRUE(op->isCancelled());
  // start() on a cancelled operation still takes it to finished and posts both notifications.
  op->start();
  ASSERT_TRUE(op->waitUntilFinished(std::chrono::seconds(15)));
  EXPECT_EQ(op->error().domain(), platform::kURLErrorDomain);
  EXPECT_EQ(op->error().code(), -999);
  // The error's userInfo carries the request URL as a string.
  EXPECT_EQ(op->error().userInfo()[platform::kURLErrorKey].asString(), server->url("/never"));
  EXPECT_TRUE(runMainUntil([&] { return counter.starts == 1 && counter.finishes == 1; }));
  // The server never saw a request.
  EXPECT_EQ(server->requestCount(), 0u);
  op->cancel();  // cancelling a finished operation changes nothing
  EXPECT_EQ(op->error().code(), -999);
}

TEST(NKURLConnectionOperationTest, CancelDuringTheLoadFinishesWithTheCancellationError) {
  auto server = HTTPTestServer::start();
  HTTPReply hang;
  hang.hang = true;
  server->setReply("/hang", hang);
  auto op = NKURLConnectionOperation::create(requestFor(server->url("/hang")));
  op->start();
  // Waits until the server holds the request, so the cancel lands while the load is open.
  ASSERT_TRUE(server->waitForRequestCount(1));
  op->cancel();
  ASSERT_TRUE(op->waitUntilFinished(std::chrono::seconds(15)));
  EXPECT_EQ(op->error().code(), -999);
  // A cancelled load keeps no body.
  EXPECT_FALSE(op->responseData());
}

TEST(NKURLConnectionOperationTest, PauseAndResume) {
  auto server = HTTPTestServer::start();
  std::atomic<int> calls{0};
  server->setHandler("/p", [&](const test_support::HTTPRecordedRequest&) {
    HTTPReply r = HTTPReply::text(200, "second");
    // The first request to "/p" hangs and every later one answers "second", so only a load
    // re-issued by resume can complete.
    if (calls++ == 0) r.hang = true;
    return r;
  });
  server->setReply("/quick", HTTPReply::text(200, "quick"));
  // Pausing a ready operation touches nothing and posts nothing; resuming
  // it starts it.
  auto ready = NKURLConnectionOperation::create(requestFor(server->url("/quick")));
  NotificationCounter readyCounter(identity(ready));
  // The ready operation is started by the third call, resume() after pause(); the first resume()
  // leaves it ready.
  ready->resume();  // not paused: nothing happens
  EXPECT_TRUE(ready->isReady());
  ready->pause();
  EXPECT_TRUE(ready->isPaused());
  ready->resume();
  ASSERT_TRUE(ready->waitUntilFinished(std::chrono::seconds(15)));
  EXPECT_TRUE(runMainUntil([&] { return readyCounter.finishes == 1; }));

  auto op = NKURLConnectionOperation::create(requestFor(server->url("/p")));
  NotificationCounter counter(identity(op));
  op->start();
  ASSERT_TRUE(server->waitForRequestCount(2));  // "/quick", then the held "/p"
  op->pause();
  EXPECT_TRUE(op->isPaused());
  EXPECT_FALSE(op->isFinished());
  // The finish notification comes while the operation is paused, before it is finished.
  EXPECT_TRUE(runMainUntil([&] { return counter.finishes == 1; }))
      << "pausing an executing operation posts the finish notification";
  // Resuming loads again, and the handler now answers "second".
  op->resume();
  ASSERT_TRUE(op->waitUntilFinished(std::chrono::seconds(15)));
  EXPECT_EQ(op->responseString(), "second");
  // The ready operation was announced as started only once, despite the pause and resume before it
  // ran.
  EXPECT_EQ(readyCounter.starts, 1);
}

// Guarantee 7: no lock is held while a change is announced, so an observer
// that hands a call back into the operation to another thread and waits for
// it does not deadlock, whichever change it observes (start, pause, resume,
// finish, cancel).
TEST(NKURLConnectionOperationTest, ObserverMayCallBackIntoTheOperationFromAnotherThread) {
  auto server = HTTPTestServer::start();
  std::atomic<int> calls{0};
  server->setHandler("/p", [&](const test_support::HTTPRecordedRequest&) {
    HTTPReply r = HTTPReply::text(200, "second");
    if (calls++ == 0) r.hang = true;
    return r;
  });
  // Shared with the observers' threads, which may outlive the test body by
  // a moment (an announcement still being delivered as it ends).
  struct Calls {
    std::atomic<int> answered{0}, late{0};
  };
  auto seen = std::make_shared<Calls>();
  // Each observer callback hands four getter calls to a new thread and blocks until they return,
  // for at most 10 seconds; a timeout counts as late.
  auto callBack = [seen](platform::Operation& o, std::string_view) {
    auto op = std::static_pointer_cast<NKURLConnectionOperation>(o.shared_from_this());
    auto done = std::make_shared<platform::dispatch::Semaphore>();
    // The detached thread holds its own references to op, done and seen, so it may finish after
    // the callback has given up.
    std::thread([op, done, seen] {
      (void)op->description();
      (void)op->request();
      (void)op->responseString();
      (void)op->error();
      ++seen->answered;
      done->signal();
    }).detach();
    if (!done->wait(std::chrono::seconds(10))) ++seen->late;
  };
  auto watch = [&](const NKURLConnectionOperation::Ptr& op) {
    // Every state key gets the callback, so each kind of change is tried.
    for (const char* key : {"isReady", "isExecuting", "isPaused", "isFinished", "isCancelled"}) {
      op->addObserver(key, callBack);
    }
  };
  auto op = NKURLConnectionOperation::create(requestFor(server->url("/p")));
  watch(op);
  op->start();
  ASSERT_TRUE(server->waitForRequestCount(1));
  op->pause();
  op->resume();
  ASSERT_TRUE(op->waitUntilFinished(std::chrono::seconds(15)));
  EXPECT_EQ(op->responseString(), "second");

  auto cancelled = NKURLConnectionOperation::create(requestFor(server->url("/p")));
  watch(cancelled);
  // Cancelled before start, then started: the announcements of both calls go through the same
  // callback.
  cancelled->cancel();
  cancelled->start();
  ASSERT_TRUE(cancelled->waitUntilFinished(std::chrono::seconds(15)));
  EXPECT_EQ(cancelled->error().code(), -999);

  EXPECT_EQ(seen->late, 0);
  // At least the changes announced inside start, pause, resume and cancel.
  EXPECT_GE(seen->answered, 8);
}

TEST(NKURLConnectionOperationTest, APauseBeforeTheNetworkThreadStartsLeavesNoConnection) {
  auto server = HTTPTestServer::start();
  server->setReply("/a", HTTPReply::text(200, "a"));
  // Repeated twenty times, since the pause may land before or after the network thread begins the
  // connection.
  for (int i = 0; i < 20; ++i) {
    auto op = NKURLConnectionOperation::create(requestFor(server->url("/a")));
    op->start();
    op->pause();
    op->resume();
    ASSERT_TRUE(op->waitUntilFinished(std::chrono::seconds(15)));
    EXPECT_EQ(op->responseString(), "a");
  }
}

TEST(NKURLConnectionOperationTest, CancellingAPausedOperationFinishesIt) {
  auto server = HTTPTestServer::start();
  HTTPReply hang;
  hang.hang = true;
  server->setReply("/hang", hang);
  auto op = NKURLConnectionOperation::create(requestFor(server->url("/hang")));
  auto queue = platform::OperationQueue::create();
  queue->addOperation(op);
  ASSERT_TRUE(server->waitForRequestCount(1));
  // An executing operation is paused and then cancelled; the queue still sees it finish.
  op->pause();
  op->cancel();
  ASSERT_TRUE(queue->waitUntilAllOperationsAreFinished(std::chrono::seconds(15)));
  EXPECT_TRUE(op->isFinished());
  EXPECT_EQ(op->error().code(), -999);

  // Paused straight from ready, never started, then cancelled: it still finishes.
  auto never = NKURLConnectionOperation::create(requestFor(server->url("/hang")));
  never->pause();
  never->cancel();
  ASSERT_TRUE(never->waitUntilFinished(std::chrono::seconds(15)));
}

TEST(NKURLConnectionOperationTest, AFailingOutputStreamFailsTheOperation) {
  auto server = HTTPTestServer::start();
  server->setReply("/big", HTTPReply::text(200, std::string(10000, 'z')));
  auto op = NKURLConnectionOperation::create(requestFor(server->url("/big")));
  // Writes to /dev/full fail with ENOSPC, which becomes the operation's error in the POSIX domain.
  op->setOutputStream(std::make_shared<platform::urlloading::FileOutputStream>("/dev/full", false));
  op->start();
  ASSERT_TRUE(op->waitUntilFinished(std::chrono::seconds(15)));
  EXPECT_EQ(op->error().domain(), platform::kPOSIXErrorDomain);
  EXPECT_EQ(op->error().code(), ENOSPC);

  // A stream closed under the operation cannot take bytes: also a failure.
  auto closed = NKURLConnectionOperation::create(requestFor(server->url("/big")));
  auto stream = std::make_shared<platform::urlloading::MemoryOutputStream>();
  // Opened and closed before the operation gets it, so no byte can be written.
  stream->open();
  stream->close();
  closed->setOutputStream(stream);
  closed->start();
  ASSERT_TRUE(closed->waitUntilFinished(std::chrono::seconds(15)));
  EXPECT_TRUE(closed->error());
}

// The body reaches responseData() whether or not anyone asked for the
// stream, and a stream asked for before or after the load holds it too.
TEST(NKURLConnectionOperationTest, TheBodyIsInTheStreamAndTheResponseData) {
  auto server = HTTPTestServer::start();
  const std::string text(3000, 'q');
  server->setReply("/a", HTTPReply::text(200, text));
  const platform::Bytes body(text.begin(), text.end());
  for (bool askedBefore : {false, true}) {
    SCOPED_TRACE(askedBefore);
    auto op = NKURLConnectionOperation::create(requestFor(server->url("/a")));
    // When askedBefore, the stream is fetched before start; it must be the very stream the load
    // wrote into.
    auto early = askedBefore ? op->outputStream() : nullptr;
    op->start();
    ASSERT_TRUE(op->waitUntilFinished(std::chrono::seconds(15)));
    EXPECT_EQ(op->responseData(), body);
    auto stream = op->outputStream();
    if (early) {
      EXPECT_EQ(stream, early);
    }
    // The stream holds the body in memory and is closed once the load is done.
    EXPECT_EQ(stream->dataWrittenToMemory(), body);
    EXPECT_EQ(stream->streamStatus(), platform::urlloading::StreamStatus::kClosed);
    EXPECT_EQ(op->outputStream(), stream) << "one stream, however often asked for";
    EXPECT_EQ(op->responseData(), body);
  }
}

TEST(NKURLConnectionOperationTest, ResponseStringFollowsTheCharset) {
  auto server = HTTPTestServer::start();
  // The iso-8859-1 reply must come out as the same bytes the other two replies send, while no
  // charset and an unknown charset leave those bytes as they are.
  server->setReply("/latin", HTTPReply::text(200, "caf\xe9", "text/plain; charset=iso-8859-1"));
  server->setReply("/none", HTTPReply::text(200, "caf\xc3\xa9", "text/plain"));
  server->setReply("/bogus", HTTPReply::text(200, "caf\xc3\xa9", "text/plain; charset=bogus-x"));
  for (auto [path, expected] :
       {std::pair{"/latin", "caf\xc3\xa9"}, std::pair{"/none", "caf\xc3\xa9"},
        std::pair{"/bogus", "caf\xc3\xa9"}}) {
    auto op = NKURLConnectionOperation::create(requestFor(server->url(path)));
    EXPECT_FALSE(op->responseString()) << "nothing before a response";
    op->start();
    ASSERT_TRUE(op->waitUntilFinished(std::chrono::seconds(15)));
    EXPECT_EQ(op->responseString(), expected) << path;
  }
}

TEST(NKURLConnectionOperationTest, CompletionBlockRunsOnceAndIsReleased) {
  auto server = HTTPTestServer::start();
  server->setReply("/a", HTTPReply::text(200, "x"));
  auto op = NKURLConnectionOperation::create(requestFor(server->url("/a")));
  auto sentinel = std::make_shared<int>(1);
  std::weak_ptr<int> weak = sentinel;
  std::atomic<int> runs{0};
  // Once the local is reset, the block holds the only reference to sentinel, so weak expires only
  // when the operation drops the block.
  op->setCompletionBlock([sentinel, &runs] { ++runs; });
  sentinel.reset();
  EXPECT_TRUE(op->completionBlock());
  op->start();
  // Waiting for the release, not for finish, shows the block was let go after it ran.
  ASSERT_TRUE(runMainUntil([&] { return weak.expired(); }));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(op->completionBlock());

  auto cleared = NKURLConnectionOperation::create(requestFor(server->url("/a")));
  cleared->setCompletionBlock([&runs] { ++runs; });
  // Clearing with nullptr means nothing runs: runs stays at 1 from the first operation.
  cleared->setCompletionBlock(nullptr);
  cleared->start();
  ASSERT_TRUE(cleared->waitUntilFinished(std::chrono::seconds(15)));
  EXPECT_EQ(runs, 1);
}

TEST(NKURLConnectionOperationTest, DownloadProgressRunsOnTheMainQueueWithUnknownLength) {
  auto server = HTTPTestServer::start();
  HTTPReply chunked;
  // Sent chunked with no declared length: 5 + 3 = 8 bytes in all.
  chunked.chunks = {"12345", "678"};
  server->setReply("/c", chunked);
  auto op = NKURLConnectionOperation::create(requestFor(server->url("/c")));
  std::int64_t total = 0, expected = 0;
  bool onMain = true;
  op->setDownloadProgressBlock([&](std::int64_t, std::int64_t t, std::int64_t e) {
    onMain = onMain && platform::dispatch::Queue::main()->isCurrent();
    total = t;
    expected = e;
  });
  op->start();
  ASSERT_TRUE(runMainUntil([&] { return total == 8; }));
  // -1 stands for the unknown expected length.
  EXPECT_EQ(expected, -1);
  EXPECT_TRUE(onMain);
}

TEST(NKURLConnectionOperationTest, ArchivingPausesAndCopiesShareNoState) {
  auto server = HTTPTestServer::start();
  HTTPReply hang;
  hang.hang = true;
  server->setReply("/hang", hang);
  auto op = NKURLConnectionOperation::create(requestFor(server->url("/hang")));
  op->setAllowsInvalidSSLCertificate(true);
  op->start();
  ASSERT_TRUE(server->waitForRequestCount(1));
  // Encoding an executing operation pauses it.
  platform::Value coder = op->encodeWithCoder();
  EXPECT_TRUE(op->isPaused());
  EXPECT_EQ(coder["state"].asInt64(), 1);
  // Decoding gives a fresh ready operation that keeps the request URL and the certificate flag.
  auto decoded = NKURLConnectionOperation::decodeWithCoder<NKURLConnectionOperation>(coder);
  EXPECT_TRUE(decoded->isReady());
  EXPECT_FALSE(decoded->isCancelled());
  EXPECT_TRUE(decoded->allowsInvalidSSLCertificate());
  EXPECT_EQ(decoded->request().url().absoluteString(), server->url("/hang"));

  op->cancel();
  ASSERT_TRUE(op->waitUntilFinished(std::chrono::seconds(15)));
  // A copy of the finished, cancelled operation starts over: ready, not cancelled, no response,
  // same certificate flag.
  auto copy = op->copy();
  EXPECT_TRUE(copy->isReady());
  EXPECT_FALSE(copy->isCancelled());
  EXPECT_FALSE(copy->response());
  EXPECT_TRUE(copy->allowsInvalidSSLCertificate());
  EXPECT_NE(copy->description().find("state: isReady, cancelled: NO"), std::string::npos);
}

}  // namespace
