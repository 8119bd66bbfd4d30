// The secret store on the Secret Service (libsecret). Every call runs the
// library's asynchronous form on a private main context with a deadline, so
// a missing or hanging service costs at most the bound; nothing asks the
// service to unlock anything, so nothing ever prompts.
#include <libsecret/secret.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/secret_store.h"

namespace quill {
namespace {

// With no flags set, the schema name takes part in matching, so items stored under another schema
// are not found. Changing the name or the attributes would hide tokens that are already stored.
// The null entry ends the attribute list.
const SecretSchema kSchema = {
    "app.quill-talk.vizuz.Session",
    SECRET_SCHEMA_NONE,
    {{"kind", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"id", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr const char* kKind = "session-token";

// A session bus we may talk to without starting one (GDBus would otherwise
// try to launch a bus through the X server).
bool session_bus_known() {
  // An address that is set but empty counts as unset.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    std::error_code ec;
    // The error code form does not throw; a path that cannot be examined counts as no bus.
    return std::filesystem::exists(std::filesystem::path(r) / "bus", ec);
  }
  return false;
}

// Carries one completion from the callback to Bounded::wait; a null result means the call is still
// pending.
struct Slot {
  GAsyncResult* result = nullptr;
};

void on_ready(GObject*, GAsyncResult* res, gpointer user) {
  // The result is only lent to the callback, so a reference is taken to keep it until the matching
  // finish function has run.
  static_cast<Slot*>(user)->result = G_ASYNC_RESULT(g_object_ref(res));
}

// Does nothing but end the blocking iteration in wait; the source is then removed.
gboolean wake(gpointer) { return G_SOURCE_REMOVE; }

// One bounded sequence of calls on a private main context.
class Bounded {
 public:
  // The deadline is fixed here and shared by every call made through this object, so a store with
  // its checks and its cleanup has one time budget, not one per step.
  explicit Bounded(std::chrono::milliseconds limit)
      : ctx_(g_main_context_new()), cancel_(g_cancellable_new()), deadline_(std::chrono::steady_clock::now() + limit) {
    // GIO delivers a completion to the context that was the thread's default when the call began.
    // With this one pushed, completions arrive while wait iterates it, and no running main loop is
    // needed.
    g_main_context_push_thread_default(ctx_);
  }
  ~Bounded() {
    // The push and the pop must happen on the same thread and nest properly, which holding the
    // object as a local variable ensures.
    g_main_context_pop_thread_default(ctx_);
    g_object_unref(cancel_);
    g_main_context_unref(ctx_);
  }
  GCancellable* cancellable() { return cancel_; }
  bool timed_out() const { return timed_out_; }

  // A slot for one call's completion; `wait` returns its result (owned by the caller).
  Slot* slot() { return new Slot(); }
  GAsyncResult* wait(Slot* s) {
    // After the deadline a cancelled call gets 200 ms to report back. With a limit of 2000 ms,
    // wait cancels at 2000 and gives up at 2200; a later call that is still pending then gets null
    // at once.
    auto grace = deadline_ + std::chrono::milliseconds(200);
    while (!s->result) {
      auto now = std::chrono::steady_clock::now();
      // Cancelling once is enough, since all calls of the sequence share the cancellable.
      if (now >= deadline_ && !g_cancellable_is_cancelled(cancel_)) {
        timed_out_ = true;
        g_cancellable_cancel(cancel_);
      }
      if (now >= grace) return nullptr;  // the slot is left to a late completion
      auto until = now < deadline_ ? deadline_ : grace;
      // The cast rounds down, so one is added: 0.4 ms left would otherwise become a zero timeout
      // and make the loop spin until the deadline.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      // A new timer is made in each round because the iteration may return for some other event,
      // after which the time left is different.
      GSource* t = g_timeout_source_new(static_cast<guint>(ms));
      g_source_set_callback(t, wake, nullptr, nullptr);
      g_source_attach(t, ctx_);
      g_main_context_iteration(ctx_, TRUE);
      g_source_destroy(t);
      g_source_unref(t);
    }
    GAsyncResult* r = s->result;
    // The slot is freed only once its callback has run, so the pointer given to wait must not be
    // used again.
    delete s;
    return r;
  }

 private:
  GMainContext* ctx_;
  GCancellable* cancel_;
  std::chrono::steady_clock::time_point deadline_;
  bool timed_out_ = false;
};

// Owns the error a finish function may set; each call gets a fresh one because GLib expects the
// pointer to be null beforehand.
struct GErrorText {
  GError* e = nullptr;
  ~GErrorText() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e ? e->message : "unknown error"; }
};

// The table owns copies of its keys and values, and the caller releases the table. An empty id
// leaves that attribute out, so a search with it matches the tokens of every session.
GHashTable* attributes(std::string_view id) {
  GHashTable* a = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(a, g_strdup("kind"), g_strdup(kKind));
  if (!id.empty()) g_hash_table_insert(a, g_strdup("id"), g_strndup(id.data(), id.size()));
  return a;
}

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(SecretStoreOptions o) : opts_(std::move(o)) {}

  // False means the service could not be used (no bus, no service or no answer in time), an error
  // means that it answered and refused, and true means that the secret is stored.
  Result<bool> store(std::string_view id, std::string_view secret) override {
    if (!session_bus_known()) return false;
    Bounded b(opts_.timeout);
    SecretService* svc = open(b);
    if (!svc) return false;
    struct Unref {
      SecretService* s;
      ~Unref() { g_object_unref(s); }
    } unref{svc};

    // Storing into a locked collection would prompt for its password.
    Slot* s = b.slot();
    secret_collection_for_alias(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, b.cancellable(), on_ready, s);
    GAsyncResult* r = b.wait(s);
    if (!r) return false;
    GErrorText err;
    SecretCollection* coll = secret_collection_for_alias_finish(r, &err.e);
    g_object_unref(r);
    if (b.timed_out()) return false;
    // A missing default collection comes back as null without an error, hence the two messages.
    if (!coll) return fail(err.e ? Error(err.text()) : Error("the Secret Service has no default keyring"));
    bool locked = secret_collection_get_locked(coll);
    g_object_unref(coll);
    if (locked) return fail("the default keyring is locked");

    GHashTable* attrs = attributes(id);
    // The length is passed along, so the secret need not end in a zero byte and may contain some.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    s = b.slot();
    secret_service_store(svc, &kSchema, attrs, SECRET_COLLECTION_DEFAULT, "quill-talk session", value,
                         b.cancellable(), on_ready, s);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    r = b.wait(s);
    if (!r) return false;
    GErrorText store_err;
    gboolean ok = secret_service_store_finish(svc, r, &store_err.e);
    g_object_unref(r);
    // Running out of time is tested before the outcome, so that a cancelled call is answered with
    // false like a missing service instead of being reported as a refusal.
    if (b.timed_out()) return false;
    if (!ok) return fail(store_err.text());
    // Older tokens go only after the new one is stored, so a failed store leaves them in place.
    // The result is ignored: leftovers do not make the store a failure.
    remove_others(b, svc, id);
    return true;
  }

  std::optional<std::string> lookup(std::string_view id) override {
    if (!session_bus_known()) return std::nullopt;
    Bounded b(opts_.timeout);
    SecretService* svc = open(b);
    if (!svc) return std::nullopt;
    GHashTable* attrs = attributes(id);
    Slot* s = b.slot();
    // No SECRET_SEARCH_UNLOCK: a locked item stays locked and reads as none.
    secret_service_search(svc, &kSchema, attrs, SECRET_SEARCH_LOAD_SECRETS, b.cancellable(), on_ready, s);
    g_hash_table_unref(attrs);
    GAsyncResult* r = b.wait(s);
    std::optional<std::string> out;
    // A timeout, a failed search and an empty result all end as no secret; the caller cannot tell
    // them apart.
    if (r) {
      GErrorText err;
      GList* items = secret_service_search_finish(svc, r, &err.e);
      g_object_unref(r);
      for (GList* l = items; l && !out; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        if (secret_item_get_locked(item)) continue;
        if (SecretValue* v = secret_item_get_secret(item)) {
          gsize len = 0;
          const gchar* data = secret_value_get(v, &len);
          // The bytes belong to the secret value, so they are copied before it is released.
          out = std::string(data, len);
          secret_value_unref(v);
        }
      }
      g_list_free_full(items, g_object_unref);
    }
    g_object_unref(svc);
    return out;
  }

  Status forget() override {
    // Without a bus or a service there is nothing to delete from, which counts as success.
    if (!session_bus_known()) return {};
    Bounded b(opts_.timeout);
    SecretService* svc = open(b);
    if (!svc) return {};
    bool all = remove_others(b, svc, {});
    g_object_unref(svc);
    if (!all) return fail("the Secret Service did not delete every stored session token");
    return {};
  }

 private:
  // True when the Secret Service's name has an owner on the session bus or
  // the bus can start one; asked first so that a bus without any answers at
  // once instead of after libsecret's own attempts.
  bool service_present(Bounded& b) {
    Slot* s = b.slot();
    g_bus_get(G_BUS_TYPE_SESSION, b.cancellable(), on_ready, s);
    GAsyncResult* r = b.wait(s);
    if (!r) return false;
    GErrorText err;
    GDBusConnection* bus = g_bus_get_finish(r, &err.e);
    g_object_unref(r);
    if (!bus) return false;
    bool present = false;
    // A running service is found by the first question, which saves the second; a service that is
    // not running may still be startable and is then in the list. A call without a reply ends the
    // search with the answer no.
    for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
      Slot* c = b.slot();
      bool owner = std::string_view(method) == "NameHasOwner";
      g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                             owner ? g_variant_new("(s)", opts_.bus_name.c_str()) : nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, b.cancellable(), on_ready, c);
      GAsyncResult* cr = b.wait(c);
      if (!cr) break;
      GErrorText cerr;
      GVariant* reply = g_dbus_connection_call_finish(bus, cr, &cerr.e);
      g_object_unref(cr);
      if (!reply) break;
      if (owner) {
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        present = has;
      } else {
        GVariantIter* it = nullptr;
        const gchar* name = nullptr;
        g_variant_get(reply, "(as)", &it);
        while (g_variant_iter_loop(it, "&s", &name))
          if (opts_.bus_name == name) present = true;
        g_variant_iter_free(it);
      }
      g_variant_unref(reply);
      if (present) break;
    }
    g_object_unref(bus);
    return present;
  }

  SecretService* open(Bounded& b) {
    if (!service_present(b)) return nullptr;
    Slot* s = b.slot();
    // Opening the session here sets up the transfer of secrets within the same deadline, before a
    // store or lookup needs it.
    secret_service_open(SECRET_TYPE_SERVICE, opts_.bus_name.c_str(), SECRET_SERVICE_OPEN_SESSION, b.cancellable(),
                        on_ready, s);
    GAsyncResult* r = b.wait(s);
    if (!r) return nullptr;
    GErrorText err;
    SecretService* svc = secret_service_open_finish(r, &err.e);
    g_object_unref(r);
    return svc;
  }

  // Secrets of earlier sessions go once the new one is stored (`keep` empty:
  // every secret of ours goes). True when each one to go went.
  bool remove_others(Bounded& b, SecretService* svc, std::string_view keep) {
    GHashTable* attrs = attributes({});
    Slot* s = b.slot();
    secret_service_search(svc, &kSchema, attrs, SECRET_SEARCH_ALL, b.cancellable(), on_ready, s);
    g_hash_table_unref(attrs);
    GAsyncResult* r = b.wait(s);
    if (!r) return false;
    GErrorText err;
    GList* items = secret_service_search_finish(svc, r, &err.e);
    g_object_unref(r);
    // The error is tested and not the list, because a null list is also the valid result of
    // finding nothing, and that counts as success.
    if (err.e) return false;
    bool all = true;
    for (GList* l = items; l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      GHashTable* have = secret_item_get_attributes(item);
      const char* id = have ? static_cast<const char*>(g_hash_table_lookup(have, "id")) : nullptr;
      // An item without an id is always removed. With keep set to b, items a, b and one without id
      // leave only b.
      bool other = !id || keep != id;
      if (have) g_hash_table_unref(have);
      if (!other) continue;
      Slot* d = b.slot();
      secret_item_delete(item, b.cancellable(), on_ready, d);
      if (GAsyncResult* dr = b.wait(d)) {
        GErrorText derr;
        // The finish call stands to the left of the && so that it runs for each item, even after
        // an earlier deletion has failed.
        all = secret_item_delete_finish(item, dr, &derr.e) && all;
        g_object_unref(dr);
      } else {
        all = false;
      }
    }
    g_list_free_full(items, g_object_unref);
    return all;
  }

  SecretStoreOptions opts_;
};

}  // namespace

// Making the store contacts nothing; the bus is first looked for when one of its methods is
// called.
std::unique_ptr<SecretStore> make_secret_store(const SecretStoreOptions& opts) {
  return std::make_unique<LibsecretStore>(opts);
}

}  // namespace quill
