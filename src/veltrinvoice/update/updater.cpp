/*
 * Finds out whether a feed offers a newer build for this platform, and keeps the related stamps in
 * the configuration. A check downloads the manifest and its detached signature, verifies the raw
 * bytes before parsing them, drops a manifest that is too old, compares versions and then picks an
 * asset whose URL passes the host rule. When the new version raises the major number, a second
 * manifest for the current major line is tried first. The only shared state is the atomic feed
 * source, which can replace the built-in feed. The stamp functions work on the caller's JSON;
 * check_for_update does not consult them, so the caller has to apply them.
 */
#include "veltrinvoice/update/updater.h"

#include <sodium.h>
#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <vector>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/net/net_guard.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::updater {

namespace {

// libsodium's verify call takes the key and the signature as bare pointers without lengths, so
// decoded text must be compared with these sizes first or the call would read past its end.
constexpr std::size_t ED25519_KEY_BYTES = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t ED25519_SIG_BYTES = crypto_sign_BYTES;

// Changes A to Z only, whatever the locale; other bytes, including those of UTF-8 sequences, stay
// as they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 where anything outside the alphabet is skipped and the text ends at the first
// "="; nothing when what is left does not decode.
std::optional<std::string> lenient_b64(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (c == '=') break;
    if (is_b64_char(c)) kept += c;
  }
  // Four characters carry three bytes, and a single leftover one holds just 6 bits, which is no
  // whole byte. A 32-byte key has 43 characters without padding: 43 % 4 is 3, so it passes.
  if (kept.size() % 4 == 1) return std::nullopt;
  if (sodium_init() < 0) return std::nullopt;
  // Room for the result with a little to spare, cut to the real length below: 43 characters give
  // 32 + 3 = 35 bytes, of which 32 remain.
  std::string out(kept.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  // The variant without padding fits because the loop above stopped at "=". With no end pointer
  // given, sodium fails unless it can consume the whole text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), kept.data(), kept.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// A field as text: a string as it is, absent or null as "", anything else in its printed form.
std::string text_field(const Json& map, std::string_view key) {
  const Json& v = util::field(map, key);
  if (v.is_null()) return {};
  return util::printed_form(v);
}

double now_epoch_s() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the end of one. 1970-01-01 becomes
  // year 1969 with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: January of year 0
  // becomes y = -1, which gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Seconds since the epoch of an ISO 8601 date ("2026-07-01") or date-time
// ("2026-07-01T12:00[:00[.fff]][+hh:mm]", a blank instead of the "T"); a time without a zone is
// UTC. Nothing when the text is not one.
std::optional<double> parse_iso8601(std::string_view s) {
  size_t i = 0;
  // Reads exactly n digits and moves i only on success.
  auto digits = [&](size_t n) -> std::optional<int> {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  };
  // Consumes the character only when it matches, so callers can try one alternative after another.
  auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  auto y = digits(4);
  if (!y || !expect('-')) return std::nullopt;
  auto mo = digits(2);
  if (!mo || !expect('-')) return std::nullopt;
  auto d = digits(2);
  if (!d || *mo < 1 || *mo > 12) return std::nullopt;
  static constexpr int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int dim = mdays[*mo - 1] + (*mo == 2 && leap(*y) ? 1 : 0);
  if (*d < 1 || *d > dim) return std::nullopt;
  double secs = static_cast<double>(days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d))) * 86400.0;
  // A bare date means midnight UTC.
  if (i == s.size()) return secs;
  if (!expect('T') && !expect(' ')) return std::nullopt;
  auto hh = digits(2);
  if (!hh || *hh > 23) return std::nullopt;
  int mm = 0, ss = 0;
  double frac = 0;
  if (expect(':')) {
    auto m2 = digits(2);
    if (!m2 || *m2 > 59) return std::nullopt;
    mm = *m2;
    if (expect(':')) {
      auto s2 = digits(2);
      // A leap second written as 60 is refused, which makes the whole text unreadable.
      if (!s2 || *s2 > 59) return std::nullopt;
      ss = *s2;
      if (expect('.') || expect(',')) {
        const size_t start = i;
        double scale = 0.1;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          frac += (s[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        // A decimal mark needs at least one digit after it.
        if (i == start) return std::nullopt;
      }
    }
  }
  secs += *hh * 3600.0 + mm * 60.0 + ss + frac;
  if (i == s.size()) return secs;
  const char sign = s[i];
  if (sign != '+' && sign != '-') return std::nullopt;
  ++i;
  auto oh = digits(2);
  if (!oh || *oh > 23) return std::nullopt;
  int om = 0;
  // The offset's minutes may follow a colon, follow directly or be left out: "+02:00", "+0200" and
  // "+02" mean the same.
  if (expect(':')) {
    auto m2 = digits(2);
    if (!m2 || *m2 > 59) return std::nullopt;
    om = *m2;
  } else if (i < s.size()) {
    auto m2 = digits(2);
    if (!m2 || *m2 > 59) return std::nullopt;
    om = *m2;
  }
  if (i != s.size()) return std::nullopt;
  const double offset = (*oh * 3600.0 + om * 60.0) * (sign == '+' ? 1 : -1);
  // The text gives local time, so the offset is taken away: 12:00+02:00 is 10:00 UTC, 7200 seconds
  // less.
  return secs - offset;
}

util::HttpRequest get_request(const std::string& url, const std::string& accept, const std::string& ca_file) {
  util::HttpRequest req;
  req.url = url;
  req.method = "GET";
  req.headers.set("User-Agent", _user_agent());
  req.headers.set("Accept", accept);
  req.ca_file = ca_file;
  return req;
}

// One capped GET. Redirects follow the guard's policy, which never leaves HTTPS; the manifest's
// trust comes from its signature, so no host test applies.
std::string http_get(const std::string& url, const std::string& accept, std::size_t cap, double timeout_s,
                     const std::string& ca_file) {
  auto resp = net_guard::urlopen(get_request(url, accept, ca_file), timeout_s);
  return _read_capped(*resp, cap);
}

// The decoded key, or the failure that refuses every manifest.
std::string checked_key(const std::string& public_key_b64) {
  // A blank key gets its own message, so that a build without a key can be told from one whose key
  // is damaged.
  if (util::trim(public_key_b64).empty())
    throw UpdateError("no update-signing key is configured — refusing to use an unsigned update manifest");
  auto key = lenient_b64(public_key_b64);
  if (!key || key->size() != ED25519_KEY_BYTES) throw UpdateError("the update-signing key is malformed");
  return *key;
}

}  // namespace

std::string _user_agent() { return "VeltrinVoice/" + std::string(APP_VERSION) + " (+auto-update)"; }

namespace {
// Null means the built-in feed. Being atomic, it can be set on one thread while another builds a
// feed.
std::atomic<FeedSource> g_feed_source{nullptr};
}  // namespace

void set_feed_source(FeedSource source) { g_feed_source.store(source); }

UpdateFeed build_feed() {
  UpdateFeed feed{std::string(UPDATE_MANIFEST_URL), std::string(UPDATE_PUBLIC_KEY), std::string(UPDATE_ASSET_HOST), {}};
  // The pointer is loaded once, so the null test and the call see the same value. The source
  // receives the built-in feed, and what it returns replaces that feed as a whole.
  if (FeedSource source = g_feed_source.load()) feed = source(std::move(feed));
  return feed;
}

// The result has to equal a key under the manifest's "assets". On Windows it names the
// architecture this was compiled for; elsewhere uname is asked at run time, so Darwin on arm64
// gives "macos-arm64" and Linux on x86_64 gives "linux-x86_64".
std::string platform_key() {
#if defined(_WIN32)
#if defined(_M_ARM64) || defined(__aarch64__)
  return "windows-arm64";
#elif defined(_M_X64) || defined(__x86_64__)
  return "windows-amd64";
#else
  return "windows-x86";
#endif
#else
  struct utsname u {};
  std::string system = "unknown", machine = "unknown";
  if (::uname(&u) == 0) {
    system = lower_ascii(u.sysname);
    machine = lower_ascii(u.machine);
  }
  if (system == "darwin") return "macos-" + machine;
  return system + "-" + machine;
#endif
}

// Reduces a version to three numbers: "v1.4.0-beta+7" gives (1, 4, 0). Missing parts and parts
// that are not all digits count as 0, so "1.x.3" gives (1, 0, 3). As suffixes are cut off,
// "2.0.0-rc1" and "2.0.0" compare as equal.
std::tuple<std::int64_t, std::int64_t, std::int64_t> parse_version(std::string_view text) {
  std::string s = util::trim(text);
  size_t start = 0;
  while (start < s.size() && (s[start] == 'v' || s[start] == 'V')) ++start;
  s = s.substr(start);
  if (auto dash = s.find('-'); dash != std::string::npos) s.resize(dash);
  if (auto plus = s.find('+'); plus != std::string::npos) s.resize(plus);
  std::array<std::int64_t, 3> parts{0, 0, 0};
  size_t pos = 0;
  // pos may equal the size after a trailing dot, as in "1."; substr then yields an empty part,
  // which stays 0.
  for (int k = 0; k < 3 && pos <= s.size(); ++k) {
    size_t dot = s.find('.', pos);
    const std::string part = s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (!part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::int64_t v = 0;
      // Saturates instead of overflowing. Once v is INT64_MAX it is above the limit, so further
      // digits leave it there.
      for (char c : part) v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (c - '0');
      parts[static_cast<size_t>(k)] = v;
    }
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return {parts[0], parts[1], parts[2]};
}

// Tuples compare from the left as numbers, so 1.10.0 is newer than 1.9.9, and an equal version is
// not newer.
bool is_newer(std::string_view remote, std::string_view local) { return parse_version(remote) > parse_version(local); }

// Limits the text to 64 ASCII letters, digits, dots, plus and minus signs. Slashes, blanks and
// quotes fail, as do "." alone and any "..".
bool version_text_ok(std::string_view version) {
  if (version.empty() || version.size() > 64 || version == ".") return false;
  if (version.find("..") != std::string_view::npos) return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '+' ||
           c == '-';
  });
}

std::optional<AssetChoice> select_asset(const Json& manifest, const std::string& platkey) {
  return select_asset(manifest, platkey, ASSET_PREFERENCE);
}

std::optional<AssetChoice> select_asset(const Json& manifest, const std::string& platkey,
                                        std::span<const std::string_view> preference) {
  const Json& assets = util::field(manifest, "assets");
  if (!util::truthy(assets)) return std::nullopt;
  // Missing or empty assets just mean that there is nothing to offer, while a value of the wrong
  // type is an error in the manifest.
  if (!assets.is_object()) throw UpdateError("update manifest 'assets' is not an object");
  const std::string key = platkey.empty() ? platform_key() : platkey;
  const Json& entry = util::field(assets, key);
  if (!entry.is_object()) return std::nullopt;
  // The order of `preference` decides: the first kind with a non-empty URL string wins, and kinds
  // without one are passed over.
  for (std::string_view kind : preference) {
    const Json& a = util::field(entry, kind);
    if (!a.is_object()) continue;
    const Json& url = util::field(a, "url");
    if (!url.is_string() || url.get<std::string>().empty()) continue;
    AssetChoice choice;
    choice.kind = std::string(kind);
    choice.url = url.get<std::string>();
    choice.sha256 = text_field(a, "sha256");
    const Json& size = util::field(a, "size");
    if (size.is_number_integer() || size.is_number_unsigned()) {
      choice.size = util::to_integer(size).value_or(0);
    } else if (size.is_number_float() && std::isfinite(size.get<double>())) {
      // An infinite or NaN size fails this test and ends in the throw below, as does a size
      // written as a string. An absent size keeps the default.
      choice.size = util::to_integer(size).value_or(0);
    } else if (!size.is_null()) {
      throw UpdateError("update manifest asset size is not a number");
    }
    return choice;
  }
  return std::nullopt;
}

bool asset_url_ok(std::string_view url, std::string_view asset_host) {
  auto parts = util::parse_url(url);
  if (!parts || lower_ascii(parts->scheme) != "https" || parts->host.empty()) return false;
  if (asset_host.empty()) return true;
  // The whole host must match apart from case; a subdomain of the allowed host is refused.
  return lower_ascii(parts->host) == lower_ascii(asset_host);
}

bool asset_url_ok(std::string_view url) { return asset_url_ok(url, build_feed().asset_host); }

// Every failure, including a malformed key or signature and an exception, comes back as false, so
// callers have a single refusal to handle.
bool verify_manifest(std::string_view manifest_bytes, std::string_view signature, std::string_view public_key_b64) {
  try {
    if (sodium_init() < 0) return false;
    auto key = lenient_b64(public_key_b64);
    if (!key || key->size() != ED25519_KEY_BYTES) return false;
    std::string ascii;
    // Bytes outside ASCII, such as a byte order mark, are dropped before decoding.
    for (char c : signature)
      if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    auto sig = lenient_b64(util::trim(ascii));
    if (!sig || sig->size() != ED25519_SIG_BYTES) return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                       reinterpret_cast<const unsigned char*>(manifest_bytes.data()),
                                       manifest_bytes.size(),
                                       reinterpret_cast<const unsigned char*>(key->data())) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string _read_capped(util::HttpResponse& resp, std::size_t cap) {
  std::string out;
  for (;;) {
    std::string piece = resp.read(READ_PIECE);
    if (piece.empty()) return out;
    // Tested before appending, so the result never grows past the cap; a body of exactly `cap`
    // bytes is accepted.
    if (out.size() + piece.size() > cap) throw UpdateError("update response exceeded size cap");
    out += piece;
  }
}

Json fetch_manifest(const UpdateFeed& feed, double timeout_s) {
  // A key that cannot verify anything refuses before a request is made.
  checked_key(feed.public_key);
  const std::string body = http_get(feed.manifest_url, "application/json", MAX_MANIFEST_BYTES, timeout_s, feed.ca_file);
  std::string sig;
  try {
    // The signature's address is the manifest's with ".sig" appended. Its failures are rethrown as
    // UpdateError, so failure_kind reports them as a signature error and not as a network one.
    sig = http_get(feed.manifest_url + ".sig", "text/plain", MAX_SIG_BYTES, timeout_s, feed.ca_file);
  } catch (const std::exception& e) {
    throw UpdateError(std::string("update manifest signature could not be fetched: ") + e.what());
  }
  // The signature covers the exact bytes received, so this has to run on the body before it is
  // parsed; no unverified JSON reaches the parser.
  if (!verify_manifest(body, sig, feed.public_key)) throw UpdateError("update manifest signature verification failed");
  std::string error;
  std::optional<Json> parsed = util::parse_json(body, &error);
  if (!parsed) throw UpdateError("update manifest is not valid JSON: " + error);
  if (!parsed->is_object()) throw UpdateError("update manifest is not a JSON object");
  return std::move(*parsed);
}

Json fetch_manifest() { return fetch_manifest(build_feed()); }

bool _manifest_stale(const Json& manifest, double now_s) {
  std::string text = util::trim(text_field(manifest, "pub_date"));
  // A manifest without a date, or with one that cannot be read, is not treated as stale.
  if (text.empty()) return false;
  std::string iso;
  for (char c : text) {
    // parse_iso8601 knows numeric offsets only, so "Z" is spelled out for it.
    if (c == 'Z') iso += "+00:00";
    else iso += c;
  }
  auto when = parse_iso8601(iso);
  if (!when) return false;
  // Whole days count: an age of exactly the limit plus 23 hours still passes. A date in the future
  // gives a negative age and passes too.
  const double age_days = std::floor((now_s - *when) / 86400.0);
  return age_days > MAX_MANIFEST_AGE_DAYS;
}

bool _manifest_stale(const Json& manifest) { return _manifest_stale(manifest, now_epoch_s()); }

// Turns a feed ending in "/latest.json" into its sibling for one major version, "/latest-1.json"
// for major 1. A feed with any other ending has no such sibling.
std::optional<std::string> _major_line_url(std::string_view feed_url, std::int64_t major) {
  constexpr std::string_view tail = "/latest.json";
  if (feed_url.size() < tail.size() || feed_url.substr(feed_url.size() - tail.size()) != tail) return std::nullopt;
  return std::string(feed_url.substr(0, feed_url.size() - tail.size())) + "/latest-" + std::to_string(major) + ".json";
}

std::optional<UpdateInfo> _select_update(const Json& manifest, const std::string& version, const std::string& platkey,
                                         const UpdateFeed& feed) {
  auto asset = select_asset(manifest, platkey, SELFUPDATE_PREFERENCE);
  if (!asset) {
    log("Update " + version + " available but no asset for this platform (" + platkey + ")", "warning");
    return std::nullopt;
  }
  // The signature does not replace this test: a verified manifest may still name a host that the
  // feed does not allow.
  if (!asset_url_ok(asset->url, feed.asset_host)) {
    log("Update " + version + " rejected: asset URL is not an allowed HTTPS host (" + in_quotes(asset->url) + ")",
        "warning");
    return std::nullopt;
  }
  UpdateInfo info;
  info.version = version;
  info.notes = text_field(manifest, "notes");
  info.pub_date = text_field(manifest, "pub_date");
  info.asset_url = asset->url;
  // The hash is only carried along here, and may be empty; nothing has been compared with it yet.
  info.asset_sha256 = asset->sha256;
  info.asset_size = asset->size;
  info.asset_kind = asset->kind;
  info.manifest = manifest;
  return info;
}

namespace {

// The manifest's version when it is a plain version text; a warning and nothing otherwise.
std::optional<std::string> manifest_version(const Json& manifest) {
  std::string version = text_field(manifest, "version");
  if (version.empty()) return std::nullopt;
  if (!version_text_ok(version)) {
    log("Update manifest names an unusable version (" + in_quotes(version) + ") — ignoring it", "warning");
    return std::nullopt;
  }
  return version;
}

std::string failure_kind(const std::exception& e) {
  if (auto* http = dynamic_cast<const util::HttpError*>(&e)) return "HTTP error " + std::to_string(http->status());
  if (dynamic_cast<const util::TransportError*>(&e)) return "network error";
  const std::string what = e.what();
  // This goes by the wording of the messages thrown in fetch_manifest, so rewording them can
  // change the kind that is logged.
  if (what.find("signature") != std::string::npos) return "signature error";
  return "invalid manifest";
}

}  // namespace

// Looks for a newer build within the current major. With 1.4.2 running and 2.0.0 on the main feed,
// a line manifest that names 1.5.0 makes 1.5.0 the offer. Nothing returned means that the caller
// goes on with the new major.
std::optional<UpdateInfo> _check_major_line(const std::string& current_version, const UpdateFeed& feed,
                                            const std::string& platkey) {
  const auto current_major = std::get<0>(parse_version(current_version));
  auto line_url = _major_line_url(feed.manifest_url, current_major);
  if (!line_url) return std::nullopt;
  Json line;
  try {
    UpdateFeed line_feed = feed;
    // Only the address changes; the copy keeps the key and trust anchors, so the line manifest
    // must carry a valid signature from the same key.
    line_feed.manifest_url = *line_url;
    line = fetch_manifest(line_feed);
  } catch (const std::exception& e) {
    log("No major-line manifest at " + *line_url + " (" + failure_kind(e) + ") — offering the new major", "info");
    // A line manifest is optional, so no failure to get one stops the check.
    return std::nullopt;
  }
  auto version = manifest_version(line);
  if (!version) return std::nullopt;
  // Both tests are needed: the line file could name another major, or a version that is already
  // installed.
  if (std::get<0>(parse_version(*version)) != current_major || !is_newer(*version, current_version)) return std::nullopt;
  return _select_update(line, *version, platkey, feed);
}

std::optional<UpdateInfo> check_for_update(const std::string& current_version, const std::optional<UpdateFeed>& feed_in,
                                           const std::string& platkey_in) {
  const UpdateFeed feed = feed_in ? *feed_in : build_feed();
  // An empty manifest URL turns checking off without an error.
  if (feed.manifest_url.empty()) return std::nullopt;
  const std::string current = current_version.empty() ? std::string(APP_VERSION) : current_version;
  const std::string platkey = platkey_in.empty() ? platform_key() : platkey_in;
  // Failures here are passed on to the caller, unlike those of the major line; an empty result
  // therefore means that nothing is on offer.
  Json manifest = fetch_manifest(feed);
  if (_manifest_stale(manifest)) {
    log("Update manifest is older than " + std::to_string(MAX_MANIFEST_AGE_DAYS) + " days (pub_date=" +
            in_quotes(util::trim(text_field(manifest, "pub_date"))) +
            ") — ignoring it; a signed-but-stale manifest can be a replayed feed hiding newer releases",
        "warning");
    return std::nullopt;
  }
  auto version = manifest_version(manifest);
  if (!version || !is_newer(*version, current)) return std::nullopt;
  if (std::get<0>(parse_version(*version)) > std::get<0>(parse_version(current))) {
    if (auto line = _check_major_line(current, feed, platkey)) return line;
  }
  return _select_update(manifest, *version, platkey, feed);
}

// ---- Configuration stamps ------------------------------------------------------------------------

bool should_auto_check(const Json& cfg, double interval_sec, std::optional<double> now_s) {
  if (util::truthy(util::field(cfg, "updates_blocked"))) return false;
  // Automatic checks are on unless the entry exists and is falsy, so a configuration without it
  // still checks.
  if (cfg.is_object() && cfg.contains("auto_update_check") && !util::truthy(cfg["auto_update_check"])) return false;
  // A missing or unreadable stamp counts as 0, the epoch, which makes a check due at once for any
  // ordinary interval.
  const double last = util::to_finite_number(util::field(cfg, "update_last_check")).value_or(0.0);
  return now_s.value_or(now_epoch_s()) - last >= interval_sec;
}

void mark_checked(Json& cfg, std::optional<double> now_s) {
  // A value that is not an object is replaced by an empty one, since a key could not be set in it.
  if (!cfg.is_object()) cfg = Json::object();
  cfg["update_last_check"] = now_s.value_or(now_epoch_s());
}

bool is_skipped(const Json& cfg, std::string_view version) {
  const Json& v = util::field(cfg, "update_skip_version");
  const std::string skipped = v.is_null() ? std::string() : util::printed_form(v);
  // Compares text and not parsed numbers, so a skipped "v1.5.0" does not match "1.5.0". An absent
  // entry reads as empty and matches no real version.
  return skipped == version;
}

void skip_version(Json& cfg, std::string_view version) {
  if (!cfg.is_object()) cfg = Json::object();
  // There is one slot, so skipping another version forgets the one before.
  cfg["update_skip_version"] = std::string(version);
}

}  // namespace vv::updater
