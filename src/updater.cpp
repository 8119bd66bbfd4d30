/*
 * Asks an endpoint for a newer version, then downloads, verifies and installs the package it
 * offers. Updater::check fills the endpoint template, sends the request and lets read_update_reply
 * turn the answer into an offer, nothing, or an error. download_and_install takes such an offer
 * through a private temporary folder: free space, transfer, signature, signed file name, and only
 * then the installer. The kind of its failure matters to callers, since apply_update puts an offer
 * back only after a Download failure. updater_from_manifest builds the Updater from the manifest's
 * settings.
 */
#include "updater.h"

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <vector>

#include "logging.h"
#include "manifest/manifest.h"
#include "minisign.h"
#include "platform/files.h"
#include "platform/random.h"
#include "version.h"

namespace quill {

namespace {

constexpr const char* kTarget = "quill_talk::updater";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that contains the placeholder itself
  // is not expanded again and the loop ends.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// --- semantic versions ---------------------------------------------------------

struct SemVer {
  // Holds exactly three numbers after a successful parse; compare_versions indexes them without
  // checking.
  std::vector<unsigned long long> core;  // major, minor, patch
  std::vector<std::string> pre;          // dot-separated pre-release identifiers
};

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Empty pieces are kept for the callers to refuse: "1..2" gives "1", "" and "2", and empty input
// gives one empty piece.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<SemVer> parse_semver(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  // Build metadata is cut off before the search for a dash because it may contain one: "1.0.0+a-b"
  // has no pre-release. It is checked and then dropped, so versions that differ only there compare
  // as equal.
  if (auto plus = v.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(v.substr(plus + 1)))
      if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                            std::string_view::npos)
        return std::nullopt;
    v = v.substr(0, plus);
  }
  SemVer out;
  // The first dash starts the pre-release and later ones belong to it: "1.0.0-rc-1" has the single
  // identifier "rc-1".
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(v.substr(dash + 1))) {
      if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                            std::string_view::npos)
        return std::nullopt;
      // compare_identifier ranks numbers by their length first, which works only without leading
      // zeros.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      out.pre.emplace_back(id);
    }
    v = v.substr(0, dash);
  }
  auto parts = split_dots(v);
  if (parts.size() != 3) return std::nullopt;
  for (auto p : parts) {
    // At most 18 digits, so the value fits in 64 bits and std::stoull cannot throw out of range.
    if (!all_digits(p) || (p.size() > 1 && p[0] == '0') || p.size() > 18) return std::nullopt;
    out.core.push_back(std::stoull(std::string(p)));
  }
  return out;
}

int compare_identifier(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // With no leading zeros, more digits means a larger number, so 9 ranks below 10 and
    // identifiers of any length compare without conversion. Equal lengths compare as text.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank below the others
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// --- the reply -------------------------------------------------------------------

const std::regex& rfc3339() {
  // Compiled once, on the first call; the initialisation of a local static is thread-safe.
  static const std::regex re(R"(^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)");
  return re;
}

tl::unexpected<Error> bad_reply(std::string_view why) {
  return fail(fmt::format("failed to deserialize update response: {}", why));
}

// A text member, or nothing when absent or null; an error for another type.
Result<std::optional<std::string>> optional_text(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return bad_reply(fmt::format("invalid type for `{}`, expected a string", name));
  return std::optional<std::string>(it->get<std::string>());
}

struct Location {
  std::string url;
  std::string signature;
};

// Reads both members before testing for presence, so a member of the wrong type is reported ahead
// of a missing one. An empty string counts as set.
Result<Location> location_in(const nlohmann::json& obj) {
  auto url = optional_text(obj, "url");
  if (!url) return fail(url.error());
  auto sig = optional_text(obj, "signature");
  if (!sig) return fail(sig.error());
  if (!*url) return fail("the `url` field was not set on the updater response");
  if (!*sig) return fail("the `signature` field was not set on the updater response");
  return Location{**url, **sig};
}

// Removes a folder and what it holds when it goes out of scope.
struct TempDir {
  // The folder has one owner: a copy of this struct would remove it while the other still uses it.
  std::filesystem::path path;
  ~TempDir() {
    if (path.empty()) return;
    // The overload with an error code is used because a destructor must not throw; a folder that
    // cannot be removed is left behind.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A new folder for one download, under `root`, that only its owner can
// enter; its name is random, so nobody can have made it beforehand.
Result<std::filesystem::path> make_download_dir(const std::filesystem::path& root) {
  std::array<unsigned char, 16> bytes{};
  if (auto r = platform::random_bytes(bytes); !r) return fail(r.error());
  std::string name = "quill-talk-update.";
  // Two hex digits a byte, so 16 bytes give a 32-character suffix.
  for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
  const std::filesystem::path dir = root / name;
  // The outer result tells whether the query worked, the inner value whether something has that
  // name.
  auto there = platform::file_info(dir);
  if (!there) return fail(there.error());
  if (*there) return fail("the download folder exists already");
  if (auto made = platform::create_private_dir(dir); !made) return fail(made.error());
  return dir;
}

// The download folder's file system has room for `needed` bytes. A query
// that fails lets the download go ahead: the writes themselves still fail
// on a full disk.
Status enough_room(const std::function<Result<uint64_t>(const std::filesystem::path&)>& free_space,
                   const std::filesystem::path& dir, uint64_t needed) {
  // Without a query function the check is skipped.
  if (!free_space) return {};
  auto available = free_space(dir);
  if (!available) {
    QUILL_LOG_WARN(kTarget, "free space of the download folder unknown: {}", available.error());
    return {};
  }
  if (*available >= needed) return {};
  constexpr double kMiB = 1024.0 * 1024.0;
  return fail(fmt::format("not enough free space for the update: {:.1f} MiB needed, {:.1f} MiB free",
                          static_cast<double>(needed) / kMiB, static_cast<double>(*available) / kMiB));
}

tl::unexpected<UpdateError> update_fail(UpdateFailure kind, Error e) {
  return tl::unexpected<UpdateError>(UpdateError{kind, std::move(e)});
}

}  // namespace

std::string fill_update_endpoint(std::string_view endpoint_template, const UpdateTarget& t) {
  std::string s(endpoint_template);
  const std::pair<const char*, const std::string*> vars[] = {
      {"current_version", &t.current_version}, {"target", &t.target}, {"arch", &t.arch}, {"bundle_type", &t.bundle_type}};
  for (const auto& [name, value] : vars) {
    // Doubled braces are fmt's escape for one, so this builds {{target}} for the name "target".
    // The next two lines cover the same placeholder in percent-encoded form, with hex digits of
    // either case.
    replace_all(s, fmt::format("{{{{{}}}}}", name), *value);
    replace_all(s, fmt::format("%7B%7B{}%7D%7D", name), *value);
    replace_all(s, fmt::format("%7b%7b{}%7d%7d", name), *value);
  }
  return s;
}

// Has to match the name in the package's signed comment, which download_and_install compares with
// it. Version 1.2.0 for target "linux" and arch "x86_64" gives
// quill-talk-1.2.0-linux-x86_64.tar.gz.
std::string update_package_name(const UpdateTarget& t, std::string_view version) {
  return fmt::format("quill-talk-{}-{}-{}.tar.gz", version, t.target, t.arch);
}

// Negative when a is older, positive when it is newer, zero when they rank equal; nothing when
// either text does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_semver(a), vb = parse_semver(b);
  if (!va || !vb) return std::nullopt;
  for (size_t i = 0; i < 3; ++i)
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  // A pre-release ranks below its release.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : va->pre.empty() ? 1 : -1;
  // The first differing identifier decides, so rc.2 ranks below rc.10.
  for (size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i)
    if (int c = compare_identifier(va->pre[i], vb->pre[i])) return c;
  // When the shared identifiers are equal, the longer list ranks higher: 1.0.0-rc comes before
  // 1.0.0-rc.1.
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

// Has three outcomes: an error, an empty optional when there is nothing to install, or an offer.
Result<std::optional<UpdateOffer>> read_update_reply(const HttpResponse& reply, const UpdateTarget& t) {
  // Tested before the general success check, because 204 is a success without a body and would
  // fail in the JSON parser.
  if (reply.status == 204) {
    QUILL_LOG_DEBUG(kTarget, "update endpoint returned 204 No Content");
    return std::optional<UpdateOffer>();
  }
  if (!reply.success()) {
    QUILL_LOG_ERROR(kTarget, "update endpoint did not respond with a successful status code");
    return fail(fmt::format("update endpoint did not respond with a successful status code: {}",
                            status_text(reply.status)));
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(reply.body);
  } catch (const nlohmann::json::exception& e) {
    return bad_reply(e.what());
  }
  if (!j.is_object()) return bad_reply("expected a JSON object");

  auto version = optional_text(j, "version");
  if (!version) return fail(version.error());
  if (!*version) return bad_reply("missing field `version`");
  std::string v = **version;
  // The offer carries the version without this prefix, since the package name and the installer
  // are given that same text.
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.erase(0, 1);
  if (!parse_semver(v)) return bad_reply(fmt::format("`{}` is not a semantic version", **version));
  auto notes = optional_text(j, "notes");
  if (!notes) return fail(notes.error());
  // The date is only validated, not passed on in the offer; a malformed one refuses the whole
  // reply.
  auto pub_date = optional_text(j, "pub_date");
  if (!pub_date) return fail(pub_date.error());
  if (*pub_date && !std::regex_match(**pub_date, rfc3339()))
    return bad_reply(fmt::format("`pub_date` is not an RFC 3339 date and time: {}", **pub_date));

  // A placeholder: both branches below either assign it or return before it is read.
  Result<Location> where = fail("unset");
  if (auto p = j.find("platforms"); p != j.end() && !p->is_null()) {
    if (!p->is_object()) return bad_reply("invalid type for `platforms`, expected an object");
    // The more specific key is tried first, so an entry for this bundle type wins over the general
    // one for the platform.
    const std::string keys[] = {fmt::format("{}-{}-{}", t.target, t.arch, t.bundle_type),
                                fmt::format("{}-{}", t.target, t.arch)};
    const nlohmann::json* entry = nullptr;
    for (const auto& k : keys)
      if (auto e = p->find(k); e != p->end()) {
        // Points into j, which lives until the function returns.
        entry = &*e;
        break;
      }
    if (!entry)
      return fail(fmt::format("None of the fallback platforms `[\"{}\", \"{}\"]` were found in the response `platforms` object",
                              keys[0], keys[1]));
    if (!entry->is_object()) return bad_reply("invalid type for a `platforms` entry, expected an object");
    where = location_in(*entry);
  } else {
    where = location_in(j);
  }
  if (!where) return fail(where.error());

  // Compared last, so a reply without a usable entry for this platform is an error even when its
  // version is not newer.
  auto newer = compare_versions(v, t.current_version);
  if (!newer) return fail(fmt::format("the running version `{}` is not a semantic version", t.current_version));
  // An equal or older version yields no offer, so the check never proposes a downgrade.
  if (*newer <= 0) return std::optional<UpdateOffer>();
  return std::optional<UpdateOffer>(UpdateOffer{v, notes->value_or(""), where->url, where->signature});
}

Result<std::shared_ptr<Updater>> Updater::build(UpdaterOptions opts) {
  // Decoded only to refuse a bad key early; download_and_install decodes it again for use.
  if (auto key = manifest::decode_minisign_pubkey(opts.pubkey); !key) return fail(key.error());
  if (opts.endpoint.empty()) return fail("no update endpoint is configured");
  auto client = HttpClient::build(opts.http);
  if (!client) return fail(client.error());
  std::shared_ptr<Updater> u(new Updater());
  // Moved only after the client has been built, since that reads opts.http.
  u->opts_ = std::move(opts);
  u->client_ = *client;
  return u;
}

Task<Result<std::optional<UpdateOffer>>> Updater::check() {
  auto url = fill_update_endpoint(opts_.endpoint, opts_.target);
  auto res = co_await client_->send(HttpRequest::get(url).header("Accept", "application/json"));
  if (!res) co_return fail(res.error().error);
  co_return read_update_reply(*res, opts_.target);
}

// Uses opts_ and client_ after suspending, so the caller must keep the Updater alive until the
// task ends, as apply_update does with its shared pointer.
Task<tl::expected<void, UpdateError>> Updater::download_and_install(UpdateOffer offer, DownloadProgress on_piece,
                                                                    std::function<void()> on_finished,
                                                                    InstallUpdate install) {
  // The signature and the key are read first: a malformed signature is not
  // worth a download.
  auto key = manifest::decode_minisign_pubkey(opts_.pubkey);
  if (!key) co_return update_fail(UpdateFailure::Signature, key.error());
  auto sig = decode_minisign_signature(offer.signature);
  if (!sig) co_return update_fail(UpdateFailure::Signature, sig.error());

  std::error_code ec;
  // Only the system lookup can set ec, so a configured root passes the next check.
  auto root = opts_.temp_root.empty() ? std::filesystem::temp_directory_path(ec) : opts_.temp_root;
  if (ec) co_return update_fail(UpdateFailure::Download, Error("no temporary folder for the download"));
  auto made = make_download_dir(root);
  if (!made) co_return update_fail(UpdateFailure::Download, Error("cannot make a folder for the download"));
  // From here each way out removes the folder, so the installer must be done with the archive when
  // it returns.
  TempDir dir{*made};
  auto file = dir.path / "package.tar.gz";

  // State shared by the body callback and this coroutine. The callback can only answer true or
  // false, so it leaves the reason for stopping here.
  struct Sink {
    platform::AppendFile f;
    bool write_failed = false;
    std::optional<Error> no_space;
    // Separate from total, which stays empty when the reply gives no usable length; this flag
    // makes the first-piece work run once.
    bool total_read = false;
    std::optional<uint64_t> total;
    DownloadProgress progress;
  };
  auto sink = std::make_shared<Sink>();
  if (auto f = platform::AppendFile::open(file); f) sink->f = std::move(*f);
  if (!sink->f.is_open()) co_return update_fail(UpdateFailure::Download, Error("cannot create the download file"));
  sink->progress = std::move(on_piece);

  // Only 2xx bodies reach the sink; the transport stops at the cap.
  auto req = HttpRequest::get(offer.url)
                 .header("Accept", "application/octet-stream")
                 .follow_https_redirects()
                 .stall_limits(opts_.download_limits)
                 .max_reply_bytes(opts_.max_package_bytes)
                 .body_sink([sink, folder = dir.path, cap = opts_.max_package_bytes, free_space = opts_.free_space](
                                std::string_view piece, const HttpResponse& so_far) {
                   // Done on the first piece, when the headers are known and nothing has been
                   // written yet.
                   if (!sink->total_read) {
                     sink->total_read = true;
                     // Fewer than 19 digits always fit, so std::stoull cannot throw; any other
                     // header value leaves the total unknown.
                     if (auto len = so_far.header("Content-Length"); len && all_digits(*len) && len->size() < 19)
                       sink->total = std::stoull(*len);
                     // With no known length the cap is taken as the need, so room for the largest
                     // permitted package is required.
                     if (auto room = enough_room(free_space, folder, sink->total.value_or(cap)); !room) {
                       sink->no_space = room.error();
                       return false;
                     }
                   }
                   if (!sink->f.append(piece)) {
                     sink->write_failed = true;
                     return false;
                   }
                   if (sink->progress) sink->progress(piece.size(), sink->total);
                   return true;
                 });
  auto res = co_await client_->send(std::move(req));
  // Every piece went to the file with a write of its own: nothing is left
  // buffered to fail at the close.
  sink->f = platform::AppendFile();
  // The sink's own reasons are looked at before res, so a full disk is reported as such and not as
  // whatever the transport made of the stopped transfer.
  if (sink->no_space) co_return update_fail(UpdateFailure::Download, *sink->no_space);
  if (sink->write_failed)
    co_return update_fail(UpdateFailure::Download, Error("cannot write the downloaded package"));
  if (!res && res.error().kind == HttpFailure::TooLarge)
    co_return update_fail(UpdateFailure::Download,
                          Error(fmt::format("the update package is larger than the limit of {}",
                                            size_text(opts_.max_package_bytes))));
  if (!res) co_return update_fail(UpdateFailure::Download, res.error().error);
  if (!res->success())
    co_return update_fail(UpdateFailure::Download,
                          Error(fmt::format("Download request failed with status: {}", status_text(res->status))));
  // Means that the bytes have arrived, not that the package is accepted: verification comes next
  // and may still fail.
  if (on_finished) on_finished();

  // Reads the finished file back from disk, and has to pass before the installer sees it.
  if (auto ok = verify_minisign(*key, *sig, file); !ok) co_return update_fail(UpdateFailure::Signature, ok.error());
  // An older package signed with the same key and offered as a newer version
  // names another file in its signed comment.
  if (auto ok = check_signed_file_name(*sig, update_package_name(opts_.target, offer.version)); !ok)
    co_return update_fail(UpdateFailure::Signature, ok.error());
  if (!install) co_return update_fail(UpdateFailure::Install, Error("no installer is available"));
  if (auto ok = install(file); !ok) co_return update_fail(UpdateFailure::Install, ok.error());
  co_return tl::expected<void, UpdateError>();
}

Result<std::shared_ptr<Updater>> updater_from_manifest() {
  auto settings = manifest::updater_settings_from_env([](const std::string& msg) { QUILL_LOG_WARN(kTarget, "{}", msg); });
  UpdaterOptions o;
  // Only the first endpoint is used; with none, Updater::build fails on the empty string.
  if (!settings.endpoints.empty()) o.endpoint = settings.endpoints.front();
  o.pubkey = settings.pubkey;
  // The other target fields keep the values that UpdaterOptions starts with.
  o.target.current_version = kAppVersion;
  return Updater::build(std::move(o));
}

}  // namespace quill
