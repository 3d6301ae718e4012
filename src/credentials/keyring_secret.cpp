// The Secret Service side of the credential store, built into
// libtamrow_keyring.so on libsecret (see keyring_backend.hpp).
//
// Every call runs libsecret's asynchronous form on a main context of its own
// and iterates that context until the answer comes, with a timer on the same
// context that cancels the call: a bus that never answers, or an unlock
// prompt nobody sees, ends as Unreachable instead of holding the program.

#include "credentials/keyring_backend.hpp"

#include <libsecret/secret.h>

#include <string>

namespace tamrow::credentials::keyring {
namespace {

// Items are matched on their two attributes alone, not on a schema name, so
// an item that another tool wrote with the same attributes is found too.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "dev.tamrow.device-token",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

GHashTable* attributes_of(const Call& call) {
  GHashTable* a = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(a, g_strdup("service"), g_strndup(call.service.data(), call.service.size()));
  g_hash_table_insert(a, g_strdup("account"), g_strndup(call.account.data(), call.account.size()));
  return a;
}

// One asynchronous step driven to its end on a private context.
class Waiter {
 public:
  explicit Waiter(long timeout_ms) : ctx_(g_main_context_new()), cancel_(g_cancellable_new()) {
    g_main_context_push_thread_default(ctx_);
    timer_ = g_timeout_source_new(static_cast<guint>(timeout_ms < 1 ? 1 : timeout_ms));
    g_source_set_callback(timer_, &Waiter::on_timer, this, nullptr);
    g_source_attach(timer_, ctx_);
  }
  ~Waiter() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    if (result_ != nullptr) g_object_unref(result_);
    // Whatever the cancelled call still queued is dispatched before the
    // context goes.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
    g_object_unref(cancel_);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  GCancellable* cancellable() const { return cancel_; }
  static void on_ready(GObject*, GAsyncResult* res, gpointer self) {
    auto* w = static_cast<Waiter*>(self);
    if (w->result_ != nullptr) g_object_unref(w->result_);
    w->result_ = G_ASYNC_RESULT(g_object_ref(res));
  }
  // Runs the context until the step started last has answered; the answer.
  GAsyncResult* wait() {
    if (result_ != nullptr) {
      g_object_unref(result_);
      result_ = nullptr;
    }
    while (result_ == nullptr) g_main_context_iteration(ctx_, TRUE);
    return result_;
  }
  bool timed_out() const { return timed_out_; }

 private:
  static gboolean on_timer(gpointer self) {
    auto* w = static_cast<Waiter*>(self);
    w->timed_out_ = true;
    g_cancellable_cancel(w->cancel_);
    return G_SOURCE_REMOVE;
  }
  GMainContext* ctx_;
  GCancellable* cancel_;
  GSource* timer_ = nullptr;
  GAsyncResult* result_ = nullptr;
  bool timed_out_ = false;
};

bool is_unreachable(const GError* e) {
  if (e->domain == G_IO_ERROR) return true;
  if (e->domain == G_DBUS_ERROR)
    return e->code != G_DBUS_ERROR_ACCESS_DENIED && e->code != G_DBUS_ERROR_AUTH_FAILED;
  return false;
}

Reply failure(const Waiter& w, GError* e, long timeout_ms) {
  Reply r;
  if (w.timed_out()) {
    r.status = Status::Unreachable;
    r.detail = "keychain unreachable: no answer within " + std::to_string(timeout_ms) + " ms";
  } else {
    r.status = is_unreachable(e) ? Status::Unreachable : Status::Refused;
    r.detail = std::string(r.status == Status::Unreachable ? "keychain unreachable: " : "") +
               (e != nullptr && e->message != nullptr ? e->message : "unknown keychain error");
  }
  if (e != nullptr) g_error_free(e);
  return r;
}

Reply do_lookup(const Call& call) {
  Waiter w(call.timeout_ms);
  GError* err = nullptr;
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, w.cancellable(), &Waiter::on_ready, &w);
  SecretService* service = secret_service_get_finish(w.wait(), &err);
  if (service == nullptr) return failure(w, err, call.timeout_ms);

  GHashTable* attrs = attributes_of(call);
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS;
  if (call.allow_prompt) flags |= SECRET_SEARCH_UNLOCK;
  secret_service_search(service, schema(), attrs, static_cast<SecretSearchFlags>(flags), w.cancellable(),
                        &Waiter::on_ready, &w);
  GList* items = secret_service_search_finish(service, w.wait(), &err);
  g_hash_table_unref(attrs);
  g_object_unref(service);
  if (err != nullptr) return failure(w, err, call.timeout_ms);

  Reply r;
  if (items == nullptr) {
    r.status = Status::NoEntry;
    return r;
  }
  r.status = Status::Refused;
  r.detail = "the keychain item is locked";
  for (GList* l = items; l != nullptr; l = l->next) {
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(l->data));
    if (value == nullptr) continue;  // locked
    const gchar* text = secret_value_get_text(value);
    if (text != nullptr) {
      r.status = Status::Ok;
      r.secret = text;
      r.detail.clear();
    } else {
      r.detail = "the keychain secret is not text";
    }
    secret_value_unref(value);
    if (r.status == Status::Ok) break;
  }
  g_list_free_full(items, g_object_unref);
  return r;
}

Reply do_store(const Call& call, std::string_view label, std::string_view secret) {
  Waiter w(call.timeout_ms);
  GError* err = nullptr;
  GHashTable* attrs = attributes_of(call);
  const std::string label_z(label);
  const std::string secret_z(secret);
  secret_password_storev(schema(), attrs, SECRET_COLLECTION_DEFAULT, label_z.c_str(), secret_z.c_str(),
                         w.cancellable(), &Waiter::on_ready, &w);
  const gboolean ok = secret_password_store_finish(w.wait(), &err);
  g_hash_table_unref(attrs);
  if (!ok) return failure(w, err, call.timeout_ms);
  return Reply{Status::Ok, {}, {}};
}

Reply do_clear(const Call& call) {
  Waiter w(call.timeout_ms);
  GError* err = nullptr;
  GHashTable* attrs = attributes_of(call);
  secret_password_clearv(schema(), attrs, w.cancellable(), &Waiter::on_ready, &w);
  const gboolean removed = secret_password_clear_finish(w.wait(), &err);
  g_hash_table_unref(attrs);
  if (err != nullptr) return failure(w, err, call.timeout_ms);
  return Reply{removed ? Status::Ok : Status::NoEntry, {}, {}};
}

const Api kApi{kVersion, &do_lookup, &do_store, &do_clear};

}  // namespace
}  // namespace tamrow::credentials::keyring

extern "C" __attribute__((visibility("default"))) const tamrow::credentials::keyring::Api* tamrow_keyring_backend() {
  return &tamrow::credentials::keyring::kApi;
}
