// Term synchronisation requests: the global fetch, the user reconciliation
// and the upload of user_terms.toml.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "app_state.h"
#include "auth.h"
#include "http.h"
#include "logging.h"
#include "polish.h"
#include "service_endpoints.h"
#include "term_sync.h"
#include "unicode.h"

namespace quill {

namespace {
constexpr std::string_view kTarget = "quill_talk::polish";

// Fills the gaps of a context and changes nothing on one already complete, so functions that may
// be handed a default context can call it again at no harm. `terms` is a bare pointer into the
// state; the `state` member of the returned context keeps that object alive. When the caller
// supplies both `auth` and `terms`, `state` may stay null and is not touched here.
TermSyncContext resolved(TermSyncContext ctx) {
  if (!ctx.state && (!ctx.auth || !ctx.terms)) ctx.state = std::make_shared<AppState>();
  // The lambda holds its own share of the state, so a copied `auth` stays valid even after the
  // context it came from is gone.
  if (!ctx.auth) ctx.auth = [state = ctx.state] { return state->auth_client(); };
  if (!ctx.terms) ctx.terms = &ctx.state->terms;
  return ctx;
}

// Calls `ctx.auth` unchecked, so the context must have passed through `resolved` first: an empty
// std::function throws when called.
std::string base_of(const TermSyncContext& ctx) {
  auto auth = ctx.auth();
  return auth ? auth->base_url() : std::string();
}

// Coroutine calls are built in statements of their own and awaited by
// name: g++ 12 may destroy temporaries of a co_await expression twice.

// The same lists of terms and hints (the bookkeeping aside).
bool same_lists(const std::optional<UserTermsFile>& current, const UserTermsFile& sent) {
  // No file counts as empty lists, matching what load_user_terms_checked returns for it. An empty
  // set sent while there was no file therefore still compares equal afterwards.
  UserTermsFile now = current.value_or(UserTermsFile{});
  return now.terms == sent.terms && now.hints == sent.hints;
}

// The file's learning bookkeeping with the service's time.
UserTermsMeta synced_meta(const std::optional<UserTermsFile>& current, int64_t synced_at) {
  // `current` must be the file as read under the writers' mutex, so that a count stored by a
  // learning run during the request survives. With last_analyzed_count 40 and cloud_synced_at 1000
  // in the file, a call with 2000 gives 40 and 2000.
  UserTermsMeta m;
  if (current && current->meta) {
    m.last_analyzed_count = current->meta->last_analyzed_count;
    m.last_analyzed_at = current->meta->last_analyzed_at;
  }
  m.cloud_synced_at = synced_at;
  return m;
}

// Wraps the text in an optional because modify_user_terms takes a filled one as "write this" and
// an empty one as "leave the file".
Result<std::optional<std::string>> text_of(const UserTermsFile& file) {
  auto text = serialize_user_terms(file);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// A GET of one of the terms endpoints; a failure is logged with the
// half's own line and gives nothing.
struct TermsGet {
  const char* failed;  // the request did not complete
  const char* status;  // status outside 2xx
  const char* decode;  // body not decodable
};

// Takes everything but the endpoint by reference, so the caller must keep client, context, token
// and lines alive until the task is finished; both callers hold them in their own frames and await
// at once. The reply's `ok` flag is not judged here: the callers do that.
Task<std::optional<CloudGetResp>> get_terms(HttpClient& client, const TermSyncContext& ctx, Endpoint e,
                                            const std::string& token, const TermsGet& lines) {
  auto sending = client.send(service_request(base_of(ctx), e, token));
  auto res = co_await std::move(sending);
  if (!res) {
    QUILL_LOG_WARN(kTarget, "{}: {:#}", lines.failed, res.error().error);
    co_return std::nullopt;
  }
  if (!res->success()) {
    QUILL_LOG_WARN(kTarget, "{} {}", lines.status, status_text(res->status));
    co_return std::nullopt;
  }
  auto reply = read_cloud_terms_reply(*res);
  if (!reply) {
    QUILL_LOG_WARN(kTarget, "{}: {:#}", lines.decode, reply.error());
    co_return std::nullopt;
  }
  co_return std::move(*reply);
}

// Any early return leaves the global set as it was, so terms from an earlier fetch stay in use.
Task<void> sync_global_terms(const TermSyncContext& ctx) {
  auto asking = sync_session_token(ctx);
  auto token = co_await std::move(asking);
  if (!token) {
    QUILL_LOG_INFO(kTarget, "global_terms fetch skipped: not logged in");
    co_return;
  }
  auto client = build_sync_client(ctx);
  if (!client) {
    QUILL_LOG_WARN(kTarget, "global_terms: client init failed: {}", client.error());
    co_return;
  }
  static constexpr TermsGet kLines{"global_terms GET failed", "global_terms GET http", "global_terms decode"};
  auto getting = get_terms(**client, ctx, Endpoint::GlobalTerms, *token, kLines);
  auto reply = co_await std::move(getting);
  if (!reply || !reply->ok) co_return;
  // The set is changed under its write lock. The log line stands before the assignment because
  // moving the lists out of the reply would leave its counts meaningless.
  ctx.terms->global().write([&](UserTermsFile& global) {
    QUILL_LOG_INFO(kTarget, "global_terms loaded from cloud (updated_at={}): {} terms, {} hints", reply->updated_at,
                   reply->terms.size(), reply->hints.size());
    global = UserTermsFile{std::move(reply->terms), std::move(reply->hints), std::nullopt};
  });
}

// Asks the service first and reads the file afterwards, so the decision rests on the file as it is
// once the reply has arrived. Of the local content only `cloud_synced_at` is used here; the lists
// to send are loaded again by push_user_terms.
Task<void> sync_user_terms(const TermSyncContext& ctx) {
  auto asking = sync_session_token(ctx);
  auto token = co_await std::move(asking);
  if (!token) {
    QUILL_LOG_INFO(kTarget, "user_terms cloud sync skipped: not logged in");
    co_return;
  }
  auto client = build_sync_client(ctx);
  if (!client) {
    QUILL_LOG_WARN(kTarget, "user_terms cloud sync: client init failed: {}", client.error());
    co_return;
  }
  static constexpr TermsGet kLines{"user_terms cloud GET failed", "user_terms cloud GET http",
                                   "user_terms cloud GET decode"};
  auto getting = get_terms(**client, ctx, Endpoint::UserTermsGet, *token, kLines);
  auto reply = co_await std::move(getting);
  if (!reply) co_return;
  if (!reply->ok) {
    QUILL_LOG_WARN(kTarget, "user_terms cloud GET not ok");
    co_return;
  }
  // Taken once, so that the content and the modification time below belong to the same path.
  auto path = ctx.terms->path();
  auto local = load_user_terms_checked(path);
  if (!local) {
    // A damaged file is neither pushed over the service's copy nor replaced by it.
    QUILL_LOG_WARN(kTarget, "user_terms cloud sync skipped: {:#}", local.error());
    co_return;
  }
  // A file without [meta] and one whose [meta] lacks `cloud_synced_at` both count as synchronised
  // at 0.
  int64_t synced = local->meta ? local->meta->cloud_synced_at.value_or(0) : 0;
  int64_t local_mtime = file_mtime_ms(path);
  int64_t cloud = reply->updated_at;
  auto decision = decide_user_sync(cloud, local_mtime, synced);
  if (decision.kind == SyncDecision::NoChange) {
    QUILL_LOG_INFO(kTarget, "user_terms sync: no change (synced_at={} both sides)", synced);
    co_return;
  }
  if (decision.kind == SyncDecision::Push) {
    QUILL_LOG_INFO(kTarget, "user_terms sync: pushing ({}) — local_mtime={} synced_at={}", decision.reason,
                   local_mtime, synced);
    // The push reads the file anew, so it sends what is on disk at that moment and not `local`.
    auto pushing = push_user_terms(**client, *token, ctx);
    auto pushed = co_await std::move(pushing);
    if (!pushed) QUILL_LOG_WARN(kTarget, "user_terms push failed: {}", pushed.error());
    co_return;
  }
  // Pull: the service's lists replace the local ones; the learning
  // bookkeeping is taken from the file as it is at the moment of writing.
  UserTermsFile pulled{std::move(reply->terms), std::move(reply->hints), std::nullopt};
  // The callback runs before modify_user_terms returns, so capturing locals by reference is sound.
  // `pulled` is serialised, not moved away, which keeps its counts usable for the log line below.
  auto saved = modify_user_terms(*ctx.terms, [&](const std::optional<UserTermsFile>& current) {
    pulled.meta = synced_meta(current, cloud);
    return text_of(pulled);
  });
  if (!saved) {
    QUILL_LOG_WARN(kTarget, "user_terms pull: write local failed: {}", saved.error());
    co_return;
  }
  // The write changes the disk alone; without this the polisher would keep using the lists loaded
  // earlier.
  reload_user_terms(*ctx.terms);
  QUILL_LOG_INFO(kTarget, "user_terms synced from cloud (updated_at={}): {} terms, {} hints", cloud,
                 pulled.terms.size(), pulled.hints.size());
}
}  // namespace

// Resolves the context itself, since callers may pass the default one.
Task<std::optional<std::string>> sync_session_token(const TermSyncContext& ctx) {
  auto asking = session_token_of(resolved(ctx).auth());
  co_return co_await std::move(asking);
}

// Starts from the term-sync preset and overrides just the total time-out. Neither `auth` nor
// `terms` is used, so the context need not be resolved.
Result<std::shared_ptr<HttpClient>> build_sync_client(const TermSyncContext& ctx) {
  auto opts = HttpClientOptions::term_sync();
  opts.total_timeout = ctx.timeout;
  auto client = HttpClient::build(opts);
  if (!client) return fail(std::move(client.error()).context("building the cloud-sync HTTP client failed"));
  return client;
}

// Looks at the body alone; get_terms has already turned away a status outside 2xx.
Result<CloudGetResp> read_cloud_terms_reply(const HttpResponse& reply) { return decode_cloud_get_resp(reply.body); }

// The context is a by-value parameter and so lives in this coroutine's frame, which both halves
// refer to. It is resolved once up front so that both work on the same state. The halves run one
// after the other, and a half that gives up just returns, so a failed global fetch does not stop
// the user's lists from being reconciled.
Task<void> sync_terms(TermSyncContext ctx) {
  ctx = resolved(std::move(ctx));
  auto global = sync_global_terms(ctx);
  co_await std::move(global);
  auto user = sync_user_terms(ctx);
  co_await std::move(user);
}

// The caller must keep `client` and `token` alive until the task ends, as both are references. A
// failure up to and including the reply's status is returned; after that the service has accepted
// the lists, so trouble with the write-back is logged and the push still counts as done.
Task<Status> push_user_terms(HttpClient& client, const std::string& token, TermSyncContext ctx) {
  ctx = resolved(std::move(ctx));
  // Kept until after the reply, because the write-back compares the file with exactly these lists.
  auto local = load_user_terms_checked(ctx.terms->path());
  if (!local) co_return fail(std::move(local.error()));
  auto req = service_request(base_of(ctx), Endpoint::UserTermsPut, token);
  req.json(user_terms_put_body(*local));
  auto sending = client.send(std::move(req));
  auto res = co_await std::move(sending);
  if (!res) co_return fail(std::move(res.error().error).context("PUT /api/user-terms"));
  if (!res->success())
    co_return fail(rejected_reply_text("cloud push", *res));
  int64_t updated_at = decode_put_updated_at(res->body);
  // A time of 0, as from a body that does not decode, leaves the old `cloud_synced_at` in the
  // file.
  if (updated_at > 0) {
    // Written back only while the file still holds the lists that were sent:
    // lists written meanwhile (a learning run) are never replaced by older
    // ones, nor marked as synchronised.
    auto saved = modify_user_terms(*ctx.terms, [&](const std::optional<UserTermsFile>& current)
                                                   -> Result<std::optional<std::string>> {
      // The empty optional makes modify_user_terms succeed without writing. If ["a"] was sent and
      // the file holds ["a","b"] by the time of the reply, the file keeps both terms and its
      // earlier `cloud_synced_at`.
      if (!same_lists(current, *local)) return std::optional<std::string>();
      return text_of(UserTermsFile{local->terms, local->hints, synced_meta(current, updated_at)});
    });
    if (!saved) QUILL_LOG_WARN(kTarget, "user_terms push: write back synced_at failed: {}", saved.error());
    // Also runs after a skipped or failed write-back, so the set in memory follows whatever the
    // file now holds.
    reload_user_terms(*ctx.terms);
  }
  QUILL_LOG_INFO(kTarget, "user_terms pushed to cloud: {} terms, {} hints (synced_at={})", local->terms.size(),
                 local->hints.size(), updated_at);
  co_return Status{};
}

Task<void> push_user_terms_task(TermSyncContext ctx) {
  // Resolved before the first use so that the session, the service address and the term file all
  // come from one state.
  ctx = resolved(std::move(ctx));
  auto asking = sync_session_token(ctx);
  auto token = co_await std::move(asking);
  if (!token) co_return;
  auto client = build_sync_client(ctx);
  if (!client) {
    QUILL_LOG_WARN(kTarget, "user_terms push: client init failed: {}", client.error());
    co_return;
  }
  auto pushing = push_user_terms(**client, *token, ctx);
  auto pushed = co_await std::move(pushing);
  if (!pushed) QUILL_LOG_WARN(kTarget, "user_terms cloud push failed: {}", pushed.error());
}

void polish_sync_thread(TermSyncContext ctx) {
  // hardware_concurrency() may return 0 when the number is unknown; the runtime then gets one
  // thread.
  auto rt = Runtime::build(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  if (!rt) {
    // Only this thread ends; the process goes on without a synchronisation.
    std::fprintf(stderr, "polish sync runtime: %s\n", rt.error().chain().c_str());
    return;
  }
  // get() blocks this thread until the coroutine has finished, so the runtime is not destroyed
  // while work is still running on it.
  asio::co_spawn((*rt)->executor(), sync_terms(std::move(ctx)), asio::use_future).get();
}

}  // namespace quill
