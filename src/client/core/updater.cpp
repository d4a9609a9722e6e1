/*
 * Checks an update feed for the newest offered version and compares it with the version of one
 * bundle. checkForUpdates queues the completion and starts a URL connection whose FeedFetch
 * delegate gathers the status and body and passes them to the main queue. There the feed is parsed
 * and finish runs and clears every queued completion. latestInFeed scans enclosure tags by plain
 * text search, and compareVersions compares dotted numbers field by field. A shared instance lives
 * in a static slot, and an optional repeating timer starts checks while automatic checks are on.
 */
#include "client/core/updater.h"

#include <cctype>
#include <mutex>

#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/process/bundle.h"
#include "platform/urlloading/url_connection.h"

namespace client {

namespace {

// Function-local static, made on first use; resetSharedUpdaterForTesting empties it.
std::shared_ptr<VRUpdater>& sharedSlot() {
  static std::shared_ptr<VRUpdater> slot;
  return slot;
}

// Errors in kUpdaterErrorDomain carry the text under the localized description key; the codes used
// are 1 (no feed), 2 (bad status) and 3 (no version).
platform::Error updaterError(std::int64_t code, const std::string& text) {
  platform::Value info = platform::Value::mutableDictionary();
  info.set(platform::kLocalizedDescriptionKey, platform::Value(text));
  return platform::Error(kUpdaterErrorDomain, code, info);
}

// Collects the feed on the network thread and hands it to the main queue.
class FeedFetch : public platform::urlloading::URLConnectionDelegate {
 public:
  using Done = std::function<void(long status, std::string body, platform::Error error)>;
  explicit FeedFetch(Done done) : done_(std::move(done)) {}
  void connectionDidReceiveResponse(platform::urlloading::URLConnection&,
                                    const platform::urlloading::URLResponse& r) override {
    // Keeps the response's status code; it stays 0 if the load fails before any response.
    status_ = r.statusCode();
  }
  void connectionDidReceiveData(platform::urlloading::URLConnection&, const std::uint8_t* bytes,
                                std::size_t length) override {
    // The request's limit keeps the body within kUpdateFeedMaximumLength.
    body_.append(reinterpret_cast<const char*>(bytes), length);
  }
  void connectionDidFinishLoading(platform::urlloading::URLConnection&) override {
    deliver(platform::Error());
  }
  void connectionDidFailWithError(platform::urlloading::URLConnection&,
                                  const platform::Error& error) override {
    deliver(error);
  }

 private:
  // The callback, status and body are captured by value, so the main-queue block does not depend
  // on this delegate staying alive.
  void deliver(platform::Error error) {
    platform::dispatch::Queue::main()->async(
        [done = done_, status = status_, body = body_, error] { done(status, body, error); });
  }
  Done done_;
  long status_ = 0;
  std::string body_;
};

}  // namespace

// Made with the running program's bundle on the first call; later calls return the same updater
// until it is reset.
std::shared_ptr<VRUpdater> VRUpdater::sharedUpdater() {
  std::shared_ptr<VRUpdater>& slot = sharedSlot();
  if (!slot) slot = create();
  return slot;
}

// A null bundle falls back to the main bundle, which keeps bundle_ non-null.
std::shared_ptr<VRUpdater> VRUpdater::create(platform::BundlePtr bundle) {
  return std::shared_ptr<VRUpdater>(
      new VRUpdater(bundle ? std::move(bundle) : platform::Bundle::main()));
}

void VRUpdater::resetSharedUpdaterForTesting() {
  // The timer is invalidated before the updater is dropped so it stops firing.
  if (sharedSlot() && sharedSlot()->timer_) sharedSlot()->timer_->invalidate();
  sharedSlot().reset();
}

void VRUpdater::setFeedURL(platform::URL url) { feedURL_ = std::move(url); }

bool VRUpdater::automaticallyChecksForUpdates() const {
  platform::Value v =
      platform::UserDefaults::standardUserDefaults()->objectForKey(kAutomaticUpdateChecksKey);
  // An unset key counts as on.
  return v.isNone() ? true : v.asBool();
}

void VRUpdater::setAutomaticallyChecksForUpdates(bool on) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  platform::UserDefaults::standardUserDefaults()->setObject(platform::Value(on),
                                                            kAutomaticUpdateChecksKey);
}

void VRUpdater::startAutomaticChecks(double intervalSeconds) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // Any earlier timer is stopped first, so a second call restarts the interval, and with checks
  // off no timer is left.
  if (timer_) timer_->invalidate();
  timer_.reset();
  if (!automaticallyChecksForUpdates()) return;
  std::weak_ptr<VRUpdater> weak = weak_from_this();
  timer_ =
      platform::runloop::Timer::create(intervalSeconds, true, [weak](platform::runloop::Timer&) {
        auto self = weak.lock();
        if (self && self->automaticallyChecksForUpdates() && self->feedURL_)
          self->checkForUpdates([](const UpdateCheckResult&) {});
      });
  platform::runloop::RunLoop::main().addTimer(timer_, platform::runloop::kCommonModes);
}

void VRUpdater::checkForUpdates(Completion completion) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // Queued before anything else, so finish also reaches this completion.
  waiting_.push_back(std::move(completion));
  if (waiting_.size() > 1) return;  // joins the running check
  // The failure is posted instead of delivered here, so the completion never runs inside this
  // call.
  if (!feedURL_ || !feedURL_->isValid()) {
    std::weak_ptr<VRUpdater> weak = weak_from_this();
    platform::dispatch::Queue::main()->async([weak] {
      if (auto self = weak.lock()) {
        UpdateCheckResult result;
        result.error = updaterError(1, "No update feed is set.");
        self->finish(result);
      }
    });
    return;
  }
  std::weak_ptr<VRUpdater> weak = weak_from_this();
  auto delegate = std::make_shared<FeedFetch>([weak](long status, const std::string& body,
                                                     const platform::Error& error) {
    auto self = weak.lock();
    if (!self) return;
    UpdateCheckResult result;
    if (error) {
      result.error = error;
    } else if (status != 200) {
      result.error =
          updaterError(2, "The update feed answered with status " + std::to_string(status) + ".");
    } else {
      const FeedVersion latest = latestInFeed(body);
      // The version people read ("1.2.0") is compared with the program's;
      // a build number only with the program's build number.
      const platform::BundlePtr& bundle = self->bundle_;
      std::string running;
      if (!latest.shortVersion.empty()) {
        result.latestVersion = latest.shortVersion;
        running = bundle->shortVersion();
      } else {
        result.latestVersion = latest.version;
        running = bundle->version();
      }
      // An offer with neither attribute set ends as error code 3.
      if (result.latestVersion.empty()) {
        result.error = updaterError(3, "The update feed offers no version.");
      } else {
        // An empty running version never reports an update.
        result.updateAvailable =
            !running.empty() && compareVersions(result.latestVersion, running) > 0;
      }
    }
    self->finish(result);
  });
  platform::urlloading::URLRequest request(*feedURL_, 30.0);
  // The URL loading limits the body to kUpdateFeedMaximumLength bytes and the load to
  // kUpdateFeedMaximumDuration seconds.
  request.setMaximumResponseLength(kUpdateFeedMaximumLength);
  request.setMaximumDuration(kUpdateFeedMaximumDuration);
  auto connection = platform::urlloading::URLConnection::create(request, delegate);
  // Holding the connection here keeps it alive until finish resets it.
  connection_ = connection;
  connection->start();
}

void VRUpdater::finish(const UpdateCheckResult& result) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  connection_.reset();
  std::vector<Completion> waiting;
  // The queue is swapped out before the completions run, so a completion that starts a new check
  // begins a fresh fetch instead of joining this finished one.
  waiting.swap(waiting_);
  for (Completion& c : waiting) c(result);
}

namespace {
// The value of the attribute `name` (or "<prefix>:name") of one tag; "" when
// it has none.
std::string attributeValue(const std::string& tag, const std::string& name) {
  // A match counts only after a colon or whitespace, so a name at the end of a longer attribute
  // name is skipped; with a prefix, sparkle:version="42" gives "42". A match not followed by '='
  // and a quote is skipped, and a missing closing quote gives "".
  for (std::size_t v = tag.find(name); v != std::string::npos; v = tag.find(name, v + 1)) {
    const char before = v > 0 ? tag[v - 1] : ' ';
    if (before != ':' && before != ' ' && before != '\t' && before != '\n') continue;
    std::size_t p = v + name.size();
    while (p < tag.size() && std::isspace(static_cast<unsigned char>(tag[p]))) ++p;
    if (p >= tag.size() || tag[p] != '=') continue;
    ++p;
    while (p < tag.size() && std::isspace(static_cast<unsigned char>(tag[p]))) ++p;
    if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\'')) continue;
    const char quote = tag[p];
    const std::size_t endQuote = tag.find(quote, p + 1);
    if (endQuote == std::string::npos) return std::string();
    return tag.substr(p + 1, endQuote - p - 1);
  }
  return std::string();
}
}  // namespace

// Each enclosure tag runs from its start to the next '>'; a tag without one ends the scan. The
// first offer with either attribute becomes best; after that build numbers decide when both offers
// have one, else short versions. With offers (10, "1.0") then (9, "1.1") the first stays best, and
// a tie keeps the earlier offer.
VRUpdater::FeedVersion VRUpdater::latestInFeed(const std::string& feed) {
  FeedVersion best;
  for (std::size_t at = feed.find("<enclosure"); at != std::string::npos;
       at = feed.find("<enclosure", at + 1)) {
    const std::size_t close = feed.find('>', at);
    if (close == std::string::npos) break;
    const std::string tag = feed.substr(at, close - at);
    FeedVersion candidate{attributeValue(tag, "version"),
                          attributeValue(tag, "shortVersionString")};
    if (candidate.version.empty() && candidate.shortVersion.empty()) continue;
    // Build numbers decide where both have one; else the displayed versions.
    const bool newer = best.version.empty() && best.shortVersion.empty()
                           ? true
                           : (!candidate.version.empty() && !best.version.empty()
                                  ? compareVersions(candidate.version, best.version) > 0
                                  : compareVersions(candidate.shortVersion, best.shortVersion) > 0);
    if (newer) best = candidate;
  }
  return best;
}

std::string VRUpdater::latestVersionInFeed(const std::string& feed) {
  // Only the build number; "" when the newest offer has only a short version.
  return latestInFeed(feed).version;
}

// Reads a run of digits from each side as one number, counting a missing run as 0: "1.10" against
// "1.9" compares 1 with 1, then 10 with 9. One character is skipped after each run, so "1.0"
// equals "1" and "1.2a" equals "1.2".
int VRUpdater::compareVersions(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    unsigned long long x = 0, y = 0;
    while (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i])))
      x = x * 10 + static_cast<unsigned>(a[i++] - '0');
    while (j < b.size() && std::isdigit(static_cast<unsigned char>(b[j])))
      y = y * 10 + static_cast<unsigned>(b[j++] - '0');
    if (x != y) return x < y ? -1 : 1;
    // Skip one separator (or any other character) on each side.
    if (i < a.size()) ++i;
    if (j < b.size()) ++j;
  }
  return 0;
}

}  // namespace client
