/*
 * Watches for pauses in two ways on one serial queue. A repeating timer compares how far a
 * monotonic clock and the boot clock have moved since the last look. When asked, a D-Bus match on
 * logind's PrepareForSleep is also read on the same queue. Both paths end in report, which resets
 * the clock baselines before calling the handler, so a pause seen both ways is reported once.
 * start sets the baselines and connects before the first tick; stop cancels the timer at once and
 * drops the bus on the queue.
 */
#include "helper/resume_watch.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cstring>

#include "helper/helper_log.h"

namespace helper {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";

// The unique name that owns `name` now ("" when none).
std::string ownerOf(sd_bus* bus, const char* name) {
  // The string read from the reply points into reply, so it is copied into owner before reply is
  // released; a failed call or an unreadable reply leaves owner empty.
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const char* unique = nullptr;
  std::string owner;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s", name) >= 0 &&
      sd_bus_message_read(reply, "s", &unique) >= 0 && unique)
    owner = unique;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return owner;
}

}  // namespace

struct ResumeWatch::Bus {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  std::shared_ptr<platform::dispatch::Source> source;
  ~Bus() {
    if (source) source->cancel();
    if (slot) sd_bus_slot_unref(slot);
    if (bus) sd_bus_flush_close_unref(bus);
  }
};

// The constructor is private and the watch must live in a shared_ptr, because start, stop and the
// bus read handler all take weak_from_this.
std::shared_ptr<ResumeWatch> ResumeWatch::create(Options options, Handler resumed) {
  return std::shared_ptr<ResumeWatch>(new ResumeWatch(std::move(options), std::move(resumed)));
}

ResumeWatch::ResumeWatch(Options options, Handler resumed)
    : options_(std::move(options)),
      resumed_(std::move(resumed)),
      queue_(platform::dispatch::Queue::createSerial("VarnelHelper.resume")) {}

ResumeWatch::~ResumeWatch() {
  if (timer_) timer_->cancel();
}

std::chrono::nanoseconds ResumeWatch::bootNow() const {
  if (options_.bootTime) return options_.bootTime();
  // CLOCK_BOOTTIME keeps counting while the system is suspended, which is what lets it gain on the
  // monotonic clock across a sleep.
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void ResumeWatch::start() {
  // Blocks capture a weak pointer, so a queued block or tick never keeps a dropped watch alive.
  // The baseline block is queued before the timer is armed, so the serial queue sets the baselines
  // before the first look.
  std::weak_ptr<ResumeWatch> weak = weak_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->lastMonotonic_ = platform::dispatch::nowOf(self->options_.clock);
    self->lastBoot_ = self->bootNow();
    if (self->options_.watchLogind) self->watchLogind();
  });
  timer_ = platform::dispatch::Source::timer(queue_, options_.clock);
  const auto interval = platform::dispatch::seconds(options_.interval);
  timer_->setTimer(interval, interval);
  timer_->setEventHandler([weak] {
    if (auto self = weak.lock()) self->look();
  });
  timer_->resume();
}

void ResumeWatch::stop() {
  if (timer_) timer_->cancel();
  std::weak_ptr<ResumeWatch> weak = weak_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->stopped_ = true;
    self->bus_.reset();
  });
}

void ResumeWatch::look() {
  if (stopped_) return;
  looks_.fetch_add(1);
  const auto monotonic = platform::dispatch::nowOf(options_.clock);
  const auto boot = bootNow();
  // Example with interval 2 and pause 10: after a 60 s suspend, ranFor is about 2 s and bootRanFor
  // about 62 s; since 62 > 12, a sleep of about 60 s is reported. After a 30 s SIGSTOP both move
  // about 32 s; the first test fails, and 32 > 12 reports a stand-still of about 30 s.
  const auto ranFor = monotonic - lastMonotonic_;
  const auto bootRanFor = boot - lastBoot_;
  lastMonotonic_ = monotonic;
  lastBoot_ = boot;
  const auto pause = platform::dispatch::seconds(options_.pause);
  const auto due = platform::dispatch::seconds(options_.interval);
  auto seconds = [](auto d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  if (bootRanFor > ranFor + pause)
    report("the system slept for about " + seconds(bootRanFor - ranFor) + " s");
  else if (ranFor > due + pause)
    report("the helper stood still for about " + seconds(ranFor - due) + " s");
}

void ResumeWatch::report(const std::string& why) {
  if (stopped_) return;
  // The measure starts again here: one pause, one report.
  lastMonotonic_ = platform::dispatch::nowOf(options_.clock);
  lastBoot_ = bootNow();
  if (resumed_) resumed_(why);
}

void ResumeWatch::watchLogind() {
  auto bus = std::make_unique<Bus>();
  int r;
  if (options_.busAddress.empty()) {
    r = sd_bus_open_system(&bus->bus);
  } else {
    r = sd_bus_new(&bus->bus);
    if (r >= 0) r = sd_bus_set_address(bus->bus, options_.busAddress.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus->bus, 1);
    if (r >= 0) r = sd_bus_start(bus->bus);
  }
  // Returning 0 lets sd-bus go on to other handlers, and a body that is not one boolean is
  // dropped. The sender's unique name is passed on for the ownership check.
  auto handler = [](sd_bus_message* m, void* self, sd_bus_error*) -> int {
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    const char* sender = sd_bus_message_get_sender(m);
    static_cast<ResumeWatch*>(self)->sleepSignal(sleeping != 0, sender ? sender : "");
    return 0;
  };
  if (r >= 0)
    r = sd_bus_match_signal(bus->bus, &bus->slot, nullptr, "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", handler, this);
  if (r < 0) {
    HelperLog("The system bus cannot be watched for sleep (%@): a pause is noticed by the clocks.",
              std::string(std::strerror(-r)));
    return;
  }
  bus->source = platform::dispatch::Source::read(sd_bus_get_fd(bus->bus), queue_);
  std::weak_ptr<ResumeWatch> weak = weak_from_this();
  bus->source->setEventHandler([weak] {
    auto self = weak.lock();
    if (!self || !self->bus_) return;
    // sd_bus_process returns positive while it did work, so it is called again until it returns 0,
    // draining every queued message per wake-up.
    for (;;) {
      const int processed = sd_bus_process(self->bus_->bus, nullptr);
      if (!self->bus_) return;  // stopped from the handler
      if (processed < 0) {
        HelperLog("The system bus went away: a pause is noticed by the clocks.");
        self->bus_.reset();
        return;
      }
      if (processed == 0) break;
    }
    if (sd_bus_get_events(self->bus_->bus) & POLLOUT) sd_bus_flush(self->bus_->bus);
  });
  bus_ = std::move(bus);
  bus_->source->resume();
  // What was read while the match was added waits in the bus's queue.
  while (sd_bus_process(bus_->bus, nullptr) > 0) {
  }
}

void ResumeWatch::sleepSignal(bool sleeping, const std::string& sender) {
  // Only the waking signal (false) counts. The owner is asked synchronously for each signal, so a
  // sender not holding the logind name, or a failed lookup, is logged and dropped.
  if (!bus_ || sleeping) return;
  const std::string owner = ownerOf(bus_->bus, kLogindName);
  if (owner.empty() || sender != owner) {
    HelperLog("A wake-up signal from %@, which is not logind, was ignored.", sender);
    return;
  }
  report("the system woke from sleep");
}

}  // namespace helper
