#pragma once
// The updater: finds out whether the maker published a newer build for this machine, and
// downloads it byte for byte. Nothing of a manifest is read before its Ed25519 signature
// verified against the build's key, and nothing is downloaded that the signed manifest does not
// name with its SHA-256 digest on the allowed HTTPS host. No threads, no interface: callers run
// these on worker threads. The in-place swap (selfupdate) is offered here under the same names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "veltrinvoice/core/config.h"
#include "veltrinvoice/net/http.h"
#include "veltrinvoice/update/selfupdate.h"
#include "veltrinvoice/update/update_types.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::updater {

using util::Json;

inline constexpr std::size_t MAX_MANIFEST_BYTES = 1048576;
inline constexpr std::size_t MAX_SIG_BYTES = 1024;
inline constexpr std::uint64_t DEFAULT_MAX_ASSET_BYTES = 629145600;  // 600 MiB
inline constexpr int MAX_MANIFEST_AGE_DAYS = 400;
inline constexpr double MANIFEST_TIMEOUT_S = 10.0;
inline constexpr double ASSET_TIMEOUT_S = 30.0;
// Bodies are read, hashed and written in pieces of this size.
inline constexpr std::size_t READ_PIECE = 65536;

inline constexpr std::string_view ASSET_PREFERENCE[] = {"installer", "dmg", "deb", "portable"};
inline constexpr std::string_view SELFUPDATE_PREFERENCE[] = {"portable", "installer", "dmg", "deb"};

// "VeltrinVoice/<version> (+auto-update)", sent with every update request.
std::string _user_agent();

// The build's feed (core/config.h), passed through the program's feed source when it has one.
UpdateFeed build_feed();
// A feed source gets the built-in feed and answers the one to use. Only test programs and the
// source-run program install one (update/feed_seam.cpp, linked outside the library); a program
// that an install ships links no such object, so its feed is always the built-in one.
using FeedSource = UpdateFeed (*)(UpdateFeed built_in);
void set_feed_source(FeedSource source);

// The asset `select_asset` chose: {kind, url, sha256 (empty when absent), size (0 when absent)}.
struct AssetChoice {
  std::string kind;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
};

// "windows-amd64", "macos-arm64", "linux-x86_64", else "<system>-<machine>" in lower case.
std::string platform_key();

// Lenient (major, minor, patch): a leading "v", a suffix after "-" or "+" and parts that are not
// whole numbers are tolerated ("1.x.3" is 1.0.3).
std::tuple<std::int64_t, std::int64_t, std::int64_t> parse_version(std::string_view text);
// `remote` is strictly newer than `local`.
bool is_newer(std::string_view remote, std::string_view local);
// A version text that may name a folder: 1 to 64 of [0-9A-Za-z.+-], no "..", not "." alone.
bool version_text_ok(std::string_view version);

// The first kind of `preference` whose entry for `platkey` is an object with a non-empty `url`.
// Throws UpdateError when a non-empty `assets` is not an object or a chosen `size` is not a
// number.
std::optional<AssetChoice> select_asset(const Json& manifest, const std::string& platkey);
std::optional<AssetChoice> select_asset(const Json& manifest, const std::string& platkey,
                                        std::span<const std::string_view> preference);

// HTTPS, a host name, and that host equal to `asset_host` (ignoring case) when one is set.
bool asset_url_ok(std::string_view url, std::string_view asset_host);
bool asset_url_ok(std::string_view url);  // against the build feed's asset host

// Ed25519 (RFC 8032) over the exact bytes. Signature and key are base64; characters outside the
// alphabet are skipped, non-ASCII signature bytes dropped. Any failure is false.
bool verify_manifest(std::string_view manifest_bytes, std::string_view signature, std::string_view public_key_b64);

// The whole body; throws UpdateError "update response exceeded size cap" as soon as more than
// `cap` bytes came (exactly `cap` passes).
std::string _read_capped(util::HttpResponse& resp, std::size_t cap);

// The verified manifest object of `feed` (its URL, key and trust anchors). The key is checked
// before any request: an empty or malformed one fails. The signature is verified before a byte
// of the manifest is parsed.
Json fetch_manifest(const UpdateFeed& feed, double timeout_s = MANIFEST_TIMEOUT_S);
Json fetch_manifest();

// Whether `pub_date` lies more than MAX_MANIFEST_AGE_DAYS whole days before `now_s` (seconds
// since the epoch). Empty, unparsable and future dates are fresh.
bool _manifest_stale(const Json& manifest, double now_s);
bool _manifest_stale(const Json& manifest);
// ".../latest.json" -> ".../latest-<major>.json"; any other feed URL has none.
std::optional<std::string> _major_line_url(std::string_view feed_url, std::int64_t major);

// A newer build for `platkey` or nothing. Failures of the fetch, the signature and the parse
// reach the caller; a stale manifest, no newer version, no asset or a disallowed asset host
// answer nothing after a warning. Defaults: APP_VERSION, build_feed(), platform_key().
std::optional<UpdateInfo> check_for_update(const std::string& current_version = std::string(APP_VERSION),
                                           const std::optional<UpdateFeed>& feed = std::nullopt,
                                           const std::string& platkey = std::string());
std::optional<UpdateInfo> _check_major_line(const std::string& current_version, const UpdateFeed& feed,
                                            const std::string& platkey);
std::optional<UpdateInfo> _select_update(const Json& manifest, const std::string& version,
                                         const std::string& platkey, const UpdateFeed& feed);

// ---- Configuration stamps (they change `cfg`; the caller saves) -------------------------------

bool should_auto_check(const Json& cfg, double interval_sec, std::optional<double> now_s = std::nullopt);
void mark_checked(Json& cfg, std::optional<double> now_s = std::nullopt);
bool is_skipped(const Json& cfg, std::string_view version);
void skip_version(Json& cfg, std::string_view version);

// ---- Verified download ------------------------------------------------------------------------

struct DownloadOptions {
  std::string expected_sha256;
  Progress progress;
  double timeout_s = ASSET_TIMEOUT_S;
  bool require_checksum = true;
  std::uint64_t max_bytes = DEFAULT_MAX_ASSET_BYTES;
  bool enforce_host = true;
  std::optional<UpdateFeed> feed;  // asset host and trust anchors; the build feed when absent
  std::stop_token stop;
};

// The file name an asset URL saves under: the raw last segment, or "VeltrinVoice-update".
std::string _safe_asset_name(std::string_view url);
// 64 hexadecimal digits once blanks around are trimmed.
bool _is_sha256(std::string_view text);

// Streams `url` into `dest_dir` (created when missing) and returns the file's path, complete and
// verified; any failure removes the file and reaches the caller.
std::filesystem::path download_asset(const std::string& url, const std::filesystem::path& dest_dir,
                                     const DownloadOptions& options = {});

// ---- The in-place update, under the updater's name ---------------------------------------------

using selfupdate::apply_update;
using selfupdate::can_self_update;
using selfupdate::consume_failed_update_note;
using selfupdate::is_frozen;
using selfupdate::repair_installed_record;

}  // namespace vv::updater
