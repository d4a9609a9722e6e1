#include "platform/keyring/secret_service.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "platform/dispatch/dispatch.h"

namespace platform::keyring::secret_service {

namespace {

constexpr const char* kAttrService = "service";
constexpr const char* kAttrAccount = "account";

// How long a call may still take once it was cancelled: the keyring was
// seen to dismiss its prompt and answer within milliseconds; one that does
// not answer by then is left behind (its worker finishes on its own).
constexpr std::chrono::milliseconds kGrace{1'000};

// What every call leaves behind: its status, why it failed, the items found.
struct Outcome {
  Status status = kIO;
  std::string reason;
  std::vector<Item> items;
};

// One call to the service. Its work runs on a global queue with the call's
// cancellable; the caller waits for it until the deadline, then cancels it
// (a prompt is dismissed) and waits kGrace more. giveUp() cancels it at
// once. The work owns everything it touches, so a call left behind finishes
// safely after its caller has gone.
class Call {
 public:
  enum class Kind { Probe, MayPrompt };
  using Work = std::function<Outcome(GCancellable*)>;

  Call() = default;
  ~Call() { g_object_unref(cancellable_); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Runs `work` (named `what` in reasons) as above and returns its outcome,
  // or kIO when it did not end in time.
  static Outcome run(Kind kind, const char* what, Work work);

  // Cancels the work and lets its caller stop waiting soon (giveUp).
  void cancel() {
    g_cancellable_cancel(cancellable_);
    std::lock_guard<std::mutex> g(mutex_);
    if (!cancelledAt_) cancelledAt_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }

 private:
  GCancellable* cancellable_ = g_cancellable_new();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::optional<std::chrono::steady_clock::time_point> cancelledAt_;
  Outcome outcome_;
};

// What every call shares: the calls waited for, whether the keyring was
// given up, and the deadlines. Never destroyed: a call left behind may end
// while the process exits.
struct Control {
  std::mutex mutex;
  std::set<std::shared_ptr<Call>> pending;
  bool givenUp = false;
  std::string why;
  std::chrono::milliseconds probe = kProbeDeadline;
  std::chrono::milliseconds prompt = kPromptDeadline;
};

Control& control() {
  static Control* c = new Control;
  return *c;
}

std::string duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

Outcome Call::run(Kind kind, const char* what, Work work) {
  auto call = std::make_shared<Call>();
  std::chrono::milliseconds deadline;
  {
    std::lock_guard<std::mutex> g(control().mutex);
    deadline = kind == Kind::Probe ? control().probe : control().prompt;
    control().pending.insert(call);
    if (control().givenUp) call->cancel();
  }
  dispatch::Queue::global()->async([call, work = std::move(work)] {
    Outcome outcome = work(call->cancellable_);
    std::lock_guard<std::mutex> g(call->mutex_);
    call->outcome_ = std::move(outcome);
    call->done_ = true;
    call->changed_.notify_all();
  });
  const auto start = std::chrono::steady_clock::now();
  bool expired = false;
  std::unique_lock<std::mutex> lock(call->mutex_);
  while (!call->done_) {
    if (!call->cancelledAt_) {
      if (call->changed_.wait_until(lock, start + deadline) == std::cv_status::timeout &&
          !call->done_ && !call->cancelledAt_) {
        expired = true;
        lock.unlock();
        call->cancel();
        lock.lock();
      }
    } else if (call->changed_.wait_until(lock, *call->cancelledAt_ + kGrace) ==
                   std::cv_status::timeout &&
               !call->done_) {
      break;  // left behind
    }
  }
  const bool done = call->done_;
  const bool cancelled = call->cancelledAt_.has_value();
  Outcome outcome = done ? std::move(call->outcome_) : Outcome();
  lock.unlock();
  {
    std::lock_guard<std::mutex> g(control().mutex);
    control().pending.erase(call);
  }
  if (expired) giveUp("the desktop keyring did not answer within " + duration(deadline));
  // A call that ended well before the cancel took hold keeps its result.
  if (cancelled && (!done || outcome.status == kIO)) {
    std::string why;
    givenUp(&why);
    outcome.status = kIO;
    outcome.reason = std::string(what) + ": " + why;
    outcome.items.clear();
  }
  return outcome;
}

// At once when the keyring was given up: the reason, and nothing is asked.
bool refusedAtOnce(const char* what, std::string* reason) {
  std::string why;
  if (!givenUp(&why)) return false;
  if (reason) *reason = std::string(what) + ": " + why;
  return true;
}

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "com.varnelvpn.Keychain";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = kAttrService;
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    v.attributes[1].name = kAttrAccount;
    v.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

// A session bus can be found without starting one.
bool sessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st;
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct HashTableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// The attribute table; the strings must outlive it.
Attributes attributes(const char* service, const char* account) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  if (service)
    g_hash_table_insert(table.get(), const_cast<char*>(kAttrService), const_cast<char*>(service));
  if (account)
    g_hash_table_insert(table.get(), const_cast<char*>(kAttrAccount), const_cast<char*>(account));
  return table;
}

const char* orNull(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

Bytes bytesOf(SecretValue* value) {
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  return Bytes(reinterpret_cast<const unsigned char*>(data),
               reinterpret_cast<const unsigned char*>(data) + length);
}

// Fills `outcome` with the failure of the step `what`; frees `error`.
void fail(Outcome& outcome, GError* error, const char* what) {
  outcome.status = kIO;
  outcome.reason = std::string(what) + ": " + (error ? error->message : "unknown error");
  if (error) g_error_free(error);
}

// The item's secret: kSuccess with it in `*data`, kItemNotFound, or kIO.
Status lookup(GCancellable* cancellable, const std::string& service, const std::string& account,
              Bytes* data, Outcome& outcome) {
  Attributes attrs = attributes(service.c_str(), account.c_str());
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookupv_binary_sync(schema(), attrs.get(), cancellable, &error);
  if (error) {
    fail(outcome, error, "lookup");
    return kIO;
  }
  if (!value) return kItemNotFound;
  *data = bytesOf(value);
  secret_value_unref(value);
  return kSuccess;
}

// The process-wide session bus connection, made so that losing the bus
// later does not end the process (the library's default for it).
void prepareSessionBus(GCancellable* cancellable) {
  static std::mutex mutex;
  static bool prepared = false;
  std::lock_guard<std::mutex> g(mutex);
  if (prepared) return;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    prepared = true;
  }
}

Status finish(Outcome outcome, std::string* reason) {
  if (outcome.status != kSuccess && outcome.status != kItemNotFound && reason)
    *reason = std::move(outcome.reason);
  return outcome.status;
}

}  // namespace

bool reachable(std::string* reason) {
  if (!sessionBusConfigured()) {
    if (reason) *reason = "no session bus";
    return false;
  }
  if (refusedAtOnce("Secret Service", reason)) return false;
  Outcome outcome = Call::run(Call::Kind::Probe, "Secret Service", [](GCancellable* cancellable) {
    Outcome out;
    prepareSessionBus(cancellable);
    Attributes attrs = attributes(nullptr, nullptr);
    GError* error = nullptr;
    GList* items = secret_password_searchv_sync(schema(), attrs.get(), SECRET_SEARCH_NONE,
                                                cancellable, &error);
    g_list_free_full(items, g_object_unref);
    if (error) {
      fail(out, error, "Secret Service");
    } else {
      out.status = kSuccess;
    }
    return out;
  });
  return finish(std::move(outcome), reason) == kSuccess;
}

Status find(const std::optional<std::string>& service, const std::optional<std::string>& account,
            std::vector<Item>* items, std::string* reason) {
  if (refusedAtOnce("search", reason)) return kIO;
  Outcome outcome =
      Call::run(Call::Kind::MayPrompt, "search", [service, account](GCancellable* cancellable) {
        Outcome out;
        Attributes attrs = attributes(orNull(service), orNull(account));
        GError* error = nullptr;
        GList* found = secret_password_searchv_sync(
            schema(), attrs.get(),
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                           SECRET_SEARCH_LOAD_SECRETS),
            cancellable, &error);
        if (error) {
          g_list_free_full(found, g_object_unref);
          fail(out, error, "search");
          return out;
        }
        out.status = kSuccess;
        for (GList* l = found; l; l = l->next) {
          SecretRetrievable* item = SECRET_RETRIEVABLE(l->data);
          GHashTable* attributesOfItem = secret_retrievable_get_attributes(item);
          const char* s =
              static_cast<const char*>(g_hash_table_lookup(attributesOfItem, kAttrService));
          const char* a =
              static_cast<const char*>(g_hash_table_lookup(attributesOfItem, kAttrAccount));
          Item entry;
          entry.service = s ? s : "";
          entry.account = a ? a : "";
          g_hash_table_unref(attributesOfItem);
          if (!s || !a) continue;
          entry.creationDate = Date(static_cast<double>(secret_retrievable_get_created(item)));
          entry.modificationDate = Date(static_cast<double>(secret_retrievable_get_modified(item)));
          SecretValue* value = secret_retrievable_retrieve_secret_sync(item, cancellable, &error);
          if (error || !value) {
            fail(out, error, "read");
            error = nullptr;
            break;
          }
          entry.data = bytesOf(value);
          secret_value_unref(value);
          out.items.push_back(std::move(entry));
        }
        g_list_free_full(found, g_object_unref);
        return out;
      });
  if (outcome.status != kSuccess) return finish(std::move(outcome), reason);
  std::vector<Item> out = std::move(outcome.items);
  std::stable_sort(out.begin(), out.end(), [](const Item& x, const Item& y) {
    return x.creationDate.timeIntervalSince1970() < y.creationDate.timeIntervalSince1970();
  });
  if (out.empty()) return kItemNotFound;
  if (items) *items = std::move(out);
  return kSuccess;
}

Status store(const std::string& service, const std::string& account, const Bytes& data,
             std::string* reason) {
  if (refusedAtOnce("store", reason)) return kIO;
  Outcome outcome = Call::run(
      Call::Kind::MayPrompt, "store", [service, account, data](GCancellable* cancellable) {
        Outcome out;
        Attributes attrs = attributes(service.c_str(), account.c_str());
        SecretValue* value =
            secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                             static_cast<gssize>(data.size()), "application/octet-stream");
        const std::string label = "VarnelVPN: " + service + " (" + account + ")";
        GError* error = nullptr;
        const gboolean ok =
            secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                               label.c_str(), value, cancellable, &error);
        secret_value_unref(value);
        if (error || !ok) {
          fail(out, error, "store");
          return out;
        }
        // Read it back: only bytes the keyring really holds count as stored.
        Bytes back;
        const Status status = lookup(cancellable, service, account, &back, out);
        if (status == kIO) return out;
        if (status != kSuccess || back != data) {
          out.status = kIO;
          out.reason = "the stored item does not read back";
          return out;
        }
        out.status = kSuccess;
        return out;
      });
  return finish(std::move(outcome), reason);
}

Status remove(const std::string& service, const std::string& account, std::string* reason) {
  if (refusedAtOnce("delete", reason)) return kIO;
  Outcome outcome =
      Call::run(Call::Kind::MayPrompt, "delete", [service, account](GCancellable* cancellable) {
        Outcome out;
        Attributes attrs = attributes(service.c_str(), account.c_str());
        GError* error = nullptr;
        const gboolean removed =
            secret_password_clearv_sync(schema(), attrs.get(), cancellable, &error);
        if (error) {
          fail(out, error, "delete");
        } else {
          out.status = removed ? kSuccess : kItemNotFound;
        }
        return out;
      });
  return finish(std::move(outcome), reason);
}

void giveUp(const std::string& why) {
  Control& c = control();
  std::lock_guard<std::mutex> g(c.mutex);
  if (!c.givenUp) {
    c.givenUp = true;
    c.why = why;
  }
  for (const std::shared_ptr<Call>& call : c.pending) call->cancel();
}

bool givenUp(std::string* why) {
  Control& c = control();
  std::lock_guard<std::mutex> g(c.mutex);
  if (c.givenUp && why) *why = c.why;
  return c.givenUp;
}

void setDeadlinesForTesting(std::chrono::milliseconds probe, std::chrono::milliseconds prompt) {
  Control& c = control();
  std::lock_guard<std::mutex> g(c.mutex);
  c.probe = probe.count() > 0 ? probe : kProbeDeadline;
  c.prompt = prompt.count() > 0 ? prompt : kPromptDeadline;
}

void resetForTesting() {
  Control& c = control();
  std::lock_guard<std::mutex> g(c.mutex);
  c.givenUp = false;
  c.why.clear();
}

}  // namespace platform::keyring::secret_service
