/*
 * Turns history entries into JSON rows and back, and keeps those rows in one file next to a folder
 * of image copies. A load filters rows out of the file, and a save writes them atomically and then
 * removes images that no row names. Deletion goes through a descriptor of the image folder and
 * first consults history files that were set aside as unreadable, since those may still name an
 * image. A mutex guards the flag that blocks saving and the last set-aside path, while ids come
 * from an atomic counter that has to be seeded from loaded entries before new ones are handed out.
 */
#include "veltrinvoice/app/history/history_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/fs.h"
#include "veltrinvoice/util/unicode.h"

namespace vv {

namespace {

constexpr unsigned PRIVATE_FILE_MODE = 0600;

// The first id handed out after a start is "1" unless seeding has raised the counter, so skipping
// the seeding would repeat ids already in the list.
std::atomic<std::int64_t> g_id_counter{0};

// Uses localtime_r because it fills the caller's own struct, whereas localtime may return a buffer
// shared between threads.
std::tm local_tm_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

}  // namespace

// The returned views point at string literals, so they stay valid for the life of the program. Any
// badge added here needs text with the same lifetime.
HistoryKindBadge history_kind_badge(std::string_view kind) {
  if (kind == "polished") return {"POLISHED", "#22C55E"};
  if (kind == "prompt") return {"PROMPT", "#F59E0B"};
  if (kind == "veltrin") return {"CROP", "#4F8FF0"};
  return {"VOICE", "#4F8FF0"};
}

std::chrono::year_month_day today_local() {
  const std::tm tm = local_tm_now();
  // tm counts years from 1900 and months from 0, while chrono uses the calendar numbers: tm_year
  // 124 and tm_mon 2 become 2024 and March.
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

std::string iso_date(const std::chrono::year_month_day& day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return buf;
}

// The length and both dashes are checked first, so the fixed offsets 0, 5 and 8 used below always
// lie inside the text.
std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // The digit check comes before from_chars because from_chars accepts a leading minus and stops
  // quietly at the first non-digit: a month of "1x" would otherwise parse as 1.
  auto digits = [&](std::size_t from, std::size_t n, int& out) {
    for (std::size_t i = from; i < from + n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    auto res = std::from_chars(text.data() + from, text.data() + from + n, out);
    return res.ec == std::errc{};
  };
  int y = 0, m = 0, d = 0;
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return std::nullopt;
  // chrono accepts year 0 as valid, so "0000-01-01" has to be turned away here.
  if (y < 1) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  // Digits alone do not make a date: "2023-02-29" gets this far and is rejected because 2023 is
  // not a leap year.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string local_hhmm() {
  // Hour and minute come from a single reading of the clock, so the pair cannot mix two different
  // minutes. Five past nine gives "09:05".
  const std::tm tm = local_tm_now();
  return two(tm.tm_hour) + ":" + two(tm.tm_min);
}

// The atomic pre-increment yields the new value in one step, so two threads calling at once cannot
// get the same id.
std::string _next_history_id() { return std::to_string(++g_id_counter); }

void _seed_history_id_counter(const std::vector<HistoryEntry>& entries) {
  for (const auto& e : entries) {
    // An id that does not convert to an integer is skipped, and has no effect on the counter.
    auto n = util::to_integer(Json(e.id));
    if (!n) continue;
    std::int64_t cur = g_id_counter.load();
    // A failed exchange reloads cur, so the loop retries against the latest value and stops once
    // another thread has gone past *n. With the counter at 5 and ids 3 and 9, the 3 is passed
    // over, the 9 is stored, and the next new id is 10.
    while (*n > cur && !g_id_counter.compare_exchange_weak(cur, *n)) {
    }
  }
}

std::int64_t _history_id_counter() { return g_id_counter.load(); }
void _reset_history_id_counter(std::int64_t value) { g_id_counter.store(value); }

Json history_entry_to_dict(const HistoryEntry& entry) {
  // An unset optional is written as null instead of being left out, so a row has the same keys
  // whatever the entry holds.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json row = Json::object();
  row["id"] = entry.id;
  row["ts"] = entry.ts;
  row["text"] = entry.text;
  row["kind"] = entry.kind;
  row["image_path"] = opt(entry.image_path);
  row["kind_label"] = opt(entry.kind_label);
  row["kind_color"] = opt(entry.kind_color);
  // A day that is not a real calendar date is replaced by today, which keeps the written text in
  // the form parse_iso_date accepts.
  row["day"] = iso_date(entry.day.ok() ? entry.day : today_local());
  row["meta"] = entry.meta.is_object() ? entry.meta : Json::object();
  return row;
}

std::optional<HistoryEntry> history_entry_from_dict(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  // A missing key reads as null, so absent and null fields take the same path through the
  // conversions below.
  auto field = [&](const char* key) -> Json {
    auto it = row.find(key);
    return it == row.end() ? Json(nullptr) : *it;
  };
  const Json id = field("id");
  if (!util::truthy(id)) return std::nullopt;
  // The id is trimmed before the emptiness test, so one made only of blanks drops the row just as
  // a missing id does.
  std::string id_text = util::trim(util::printed_form(id));
  if (id_text.empty()) return std::nullopt;

  HistoryEntry e;
  e.id = std::move(id_text);
  e.ts = util::text_form(field("ts"));
  e.text = util::text_form(field("text"));
  e.kind = util::text_form(field("kind"));
  if (e.kind.empty()) e.kind = "voice";
  auto opt = [&](const char* key) -> std::optional<std::string> {
    Json v = field(key);
    if (!util::truthy(v)) return std::nullopt;
    return util::printed_form(v);
  };
  e.image_path = opt("image_path");
  e.kind_label = opt("kind_label");
  e.kind_color = opt("kind_color");
  auto day = parse_iso_date(util::text_form(field("day")));
  // A missing or malformed day does not cost the row: the entry is grouped under today instead.
  e.day = day ? *day : today_local();
  Json meta = field("meta");
  e.meta = meta.is_object() ? meta : Json::object();
  return e;
}

namespace history_store {

namespace {

void warn(const std::string& message) { vv::log(message, "warning"); }

std::string err_text(const std::error_code& ec) { return ec ? ec.message() : std::string("unknown error"); }

// Set when an unreadable history.json could not be moved aside: saving over it would destroy
// what the user might still recover, so saves refuse until the file is gone.
std::mutex g_aside_mutex;
bool g_save_blocked = false;
std::optional<fs::path> g_moved_aside;

// Records the outcome of the move for save, clear and the image pruning. A failed move leaves
// g_moved_aside at its earlier value, so it keeps naming the last file that really was moved.
void move_aside(const fs::path& file) {
  std::error_code ec;
  auto target = util::move_aside(file, ".unreadable-", ec);
  std::lock_guard lock(g_aside_mutex);
  if (target) {
    g_moved_aside = *target;
    g_save_blocked = false;
    warn("history file moved aside → " + target->filename().string());
  } else {
    g_save_blocked = true;
    warn("history file could not be moved aside (" + err_text(ec) + ") — history will not be saved over it");
  }
}

// What the history files the app could not read may still refer to: the texts of the moved-aside
// files that parse, or nothing when one of them cannot be read or parsed whole (a damaged
// part may name any image, so none is proven unreferenced), or while an unreadable
// history.json that could not be moved aside is still in place.
std::optional<std::vector<std::string>> kept_aside_strings() {
  {
    // The lock covers only this block and is released before the slower folder scan. The flag
    // alone does not decide: once the file that caused it is gone, the scan goes ahead.
    std::lock_guard lock(g_aside_mutex);
    std::error_code ec;
    if (g_save_blocked && fs::exists(fs::symlink_status(store_path(), ec))) return std::nullopt;
  }
  const std::string prefix = store_path().filename().string() + ".unreadable-";
  std::vector<std::string> strings;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(_user_app_dir(), ec)) {
    const std::string name = de.path().filename().string();
    // rfind with position 0 matches only at the start of the name, so this keeps names beginning
    // with "history.json.unreadable-" and skips the rest.
    if (name.rfind(prefix, 0) != 0) continue;
    std::error_code e2;
    if (!fs::is_regular_file(de.path(), e2)) continue;  // a folder, FIFO or device holds no rows
    std::string text;
    if (!util::read_file(de.path(), text, e2, HISTORY_MAX_BYTES)) {
      warn("history image prune skipped: " + name + " could not be read (" + err_text(e2) + ")");
      return std::nullopt;
    }
    auto doc = util::parse_json(text);
    if (!doc) {
      warn("history image prune skipped: " + name + " is damaged, so every image it may name is kept");
      return std::nullopt;
    }
    // Every text in it, keys too: whatever shape it has, a name in it may be an image's.
    std::vector<const Json*> todo{&*doc};
    // Walks the document with an explicit stack, so deep nesting does not use up the call stack.
    // The pointers refer into doc, which must stay alive and unchanged until the loop ends.
    while (!todo.empty()) {
      const Json* v = todo.back();
      todo.pop_back();
      if (v->is_string()) {
        strings.push_back(v->get<std::string>());
      } else if (v->is_object()) {
        for (auto it = v->begin(); it != v->end(); ++it) {
          strings.push_back(it.key());
          todo.push_back(&it.value());
        }
      } else if (v->is_array()) {
        for (const auto& item : *v) todo.push_back(&item);
      }
    }
  }
  // A folder that fails to open gives an empty iteration, so the error is looked at after the
  // loop. A missing folder means there are no files to respect; any other error returns nothing,
  // which callers take as "delete no image".
  if (ec && ec != std::errc::no_such_file_or_directory) {
    warn("history image prune skipped: " + err_text(ec));
    return std::nullopt;
  }
  return strings;
}

// Matches by substring because the stored strings may be full paths. It errs towards keeping: a
// mention of "ba.png" also protects "a.png".
bool named_in(const std::vector<std::string>& strings, const std::string& file_name) {
  return std::any_of(strings.begin(), strings.end(),
                     [&](const std::string& s) { return s.find(file_name) != std::string::npos; });
}

// The profile's own `history_images`, opened as the folder itself and never through a link.
// Everything that deletes works relative to it, so nothing outside it can be reached. Not
// open when it is missing or is not a plain folder (then, like any failure, with a log line).
class ImagesDir {
 public:
  ImagesDir() {
    fd_ = ::open(images_dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0) return;
    const int e = errno;
    if (e == ENOENT) return;  // nothing to delete
    // With O_NOFOLLOW and O_DIRECTORY a link or plain file in the folder's place makes the open
    // fail with one of these two codes. fd_ then stays -1, and callers must test open() before
    // using the other methods.
    if (e == ELOOP || e == ENOTDIR)
      warn("history images folder is a link or not a folder \xE2\x80\x94 left alone");
    else
      warn("history image prune failed: " + std::error_code(e, std::generic_category()).message());
  }
  ~ImagesDir() {
    if (fd_ >= 0) ::close(fd_);
  }
  ImagesDir(const ImagesDir&) = delete;
  ImagesDir& operator=(const ImagesDir&) = delete;

  bool open() const { return fd_ >= 0; }

  // The plain files directly in it (no links, folders or devices), by name.
  std::optional<std::vector<std::string>> regular_files() const {
    // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and
    // fd_ stays usable for later checks and removals. The duplicate shares its read position with
    // fd_, so a listing starts at the beginning only on a freshly made object.
    const int dup_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
    if (!d) {
      if (dup_fd >= 0) ::close(dup_fd);
      return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* de = ::readdir(d)) {
      const std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      if (is_regular(name)) names.push_back(name);
    }
    ::closedir(d);
    return names;
  }

  bool is_regular(const std::string& name) const {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW examines the link itself, so a link to a regular file does not count as
    // one. A name that cannot be examined gives false as well.
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  }

  // Whether `folder` (as the kernel resolves it) is this very folder.
  bool is(const fs::path& folder) const {
    struct stat mine {}, other {};
    // Compares device and inode numbers instead of path text, so two spellings of the same folder
    // match and a different folder with a similar path does not.
    if (::fstat(fd_, &mine) != 0 || ::stat(folder.c_str(), &other) != 0) return false;
    return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
  }

  bool remove(const std::string& name, std::error_code& ec) const {
    // Flag 0 lets unlinkat remove files but not directories, and the name is resolved against the
    // folder opened earlier, even if its path has since come to mean something else.
    if (::unlinkat(fd_, name.c_str(), 0) == 0) return true;
    ec = std::error_code(errno, std::generic_category());
    return false;
  }

 private:
  int fd_ = -1;
};

std::string uuid_hex8() {
  // The Id128 form has neither braces nor dashes, so the first eight characters are all hex
  // digits.
  const QString hex = QUuid::createUuid().toString(QUuid::Id128);
  return hex.left(8).toLower().toStdString();
}

// Byte-for-byte equality of two files; false on any read error.
bool same_content(const fs::path& a, const fs::path& b) {
  std::string da, db;
  std::error_code ec;
  if (!util::read_file(a, da, ec) || !util::read_file(b, db, ec)) return false;
  return da == db;
}

// Copies `src` to `dst` through a temporary name (owner-only from the start), keeping the
// source's access and modification times. Throws std::system_error on failure.
void copy_private(const fs::path& src, const fs::path& dst) {
  std::string data;
  std::error_code ec;
  if (!util::read_file(src, data, ec)) throw std::system_error(ec);
  fs::path tmp = dst;
  tmp += ".part";
  ::unlink(tmp.c_str());
  // O_EXCL makes the open fail if the temporary name exists again after the unlink, and it does
  // not follow a link there. Giving the mode at creation means the content is at no moment
  // readable by others.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  const char* p = data.data();
  std::size_t left = data.size();
  // write may take fewer bytes than asked, so p and left advance by what was accepted. An
  // interrupted call is repeated; any other error removes the partial file.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::system_error(e, std::generic_category());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  struct stat st {};
  // The times are set after the last write, which would otherwise change the modification time
  // again. This is best effort: if the source cannot be examined, the copy keeps its own times.
  if (::stat(src.c_str(), &st) == 0) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd, times);
  }
  // close can report a delayed write error, so it is checked before the rename makes the copy
  // visible. errno is saved first because the unlink may overwrite it.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category());
  }
  // Both names are in the same folder, so the rename is atomic and a reader of dst sees no
  // half-written file. It also replaces whatever is at dst, so the caller has to pick a free name.
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category());
  }
}

bool ensure_private_dirs(std::error_code& ec) {
  if (!util::ensure_dir(_user_app_dir(), true, ec)) return false;
  return true;
}

}  // namespace

fs::path store_path() { return _user_app_dir() / "history.json"; }
fs::path images_dir() { return _user_app_dir() / "history_images"; }

std::optional<fs::path> last_moved_aside() {
  std::lock_guard lock(g_aside_mutex);
  return g_moved_aside;
}

std::vector<Json> load() {
  const fs::path path = store_path();
  std::error_code ec;
  // symlink_status looks at the name itself, so a link whose target is missing still counts as
  // present and goes on to the read below instead of passing for "no history yet".
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  std::string text;
  if (!util::read_file(path, text, ec, HISTORY_MAX_BYTES)) {
    warn("history load failed (" + err_text(ec) + ") — starting empty");
    move_aside(path);
    return {};
  }
  std::string why;
  auto doc = util::parse_json(text, &why);
  if (!doc) {
    warn("history load failed (" + why + ") — starting empty");
    // An empty file holds nothing to recover; anything else might.
    if (!text.empty()) move_aside(path);
    return {};
  }
  if (!doc->is_array()) {
    // Valid JSON of another shape is no history this app wrote, but it may be one a user
    // edited or another copy damaged: keep it like any other unreadable file.
    const char* kind = doc->is_object()   ? "a JSON object"
                       : doc->is_string() ? "a JSON string"
                       : doc->is_null()   ? "JSON null"
                       : doc->is_boolean() ? "a JSON boolean"
                                           : "a JSON number";
    warn(std::string("history load failed (the file holds ") + kind + ", not a list) — starting empty");
    move_aside(path);
    return {};
  }
  std::vector<Json> rows;
  for (auto& item : *doc) {
    // One bad item does not spoil the list: elements that are not objects or have no usable id are
    // dropped, and the others keep their order.
    if (!item.is_object()) continue;
    auto it = item.find("id");
    if (it == item.end() || !util::truthy(*it)) continue;
    rows.push_back(std::move(item));
  }
  return rows;
}

bool save(const std::vector<Json>& rows) {
  const fs::path path = store_path();
  {
    std::lock_guard lock(g_aside_mutex);
    // The block lifts itself: once the unreadable file has gone, nothing is left to overwrite, so
    // the flag is cleared and this save proceeds. The lock ends with this scope because the
    // pruning below takes the same non-recursive mutex.
    if (g_save_blocked) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(path, ec))) {
        warn("history save failed: the unreadable history.json is still in place");
        return false;
      }
      g_save_blocked = false;
    }
  }
  std::string text;
  // The whole text is built before the disk is touched, so an exception while serialising leaves
  // the previous file and the images as they were.
  try {
    Json doc = Json::array();
    for (const auto& r : rows) doc.push_back(r);
    text = util::dump_json(doc, util::JsonTextOptions::indented(2));
  } catch (const std::exception& e) {
    warn(std::string("history save failed: ") + e.what());
    return false;
  }
  std::error_code ec;
  if (!ensure_private_dirs(ec) || !util::write_file_atomic(path, text, PRIVATE_FILE_MODE, ec)) {
    warn("history save failed: " + err_text(ec));
    return false;
  }
  // Pruning must come after the write has succeeded. Done earlier, a failed write would leave the
  // old file in place with rows pointing at deleted images.
  _prune_orphan_images(_referenced_images(rows));
  return true;
}

std::string persist_image(const std::string& path) {
  if (path.empty()) return path;
  const fs::path src(path);
  const fs::path dir = images_dir();
  // A path already in the folder comes back unchanged, so calling this again on its own result
  // makes no second copy.
  if (_is_inside(src, dir)) return path;
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) return path;
  try {
    // A link or a file in the folder's place is not the history's folder: nothing is written
    // through it, and its target's permissions stay as they are.
    if (fs::exists(fs::symlink_status(dir, ec)) && !fs::is_directory(fs::symlink_status(dir, ec))) {
      warn("history images folder is a link or not a folder \xE2\x80\x94 left alone");
      return path;
    }
    if (!ensure_private_dirs(ec) || !util::ensure_dir(dir, true, ec)) throw std::system_error(ec);
    fs::path target = dir / src.filename();
    if (fs::exists(fs::symlink_status(target, ec))) {
      // The sizes are compared first so that files of different length need not be read.
      // file_size(src) throws on error, which ends in the catch below and returns the original
      // path.
      if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == fs::file_size(src) &&
          same_content(src, target))
        return target.string();
      const std::string stem = src.stem().string();
      const std::string ext = src.extension().string();
      // For example, "shot.png" may become "shot-1a2b3c4d.png". The loop goes on until the name is
      // free because the rename in copy_private would replace an existing file.
      do {
        target = dir / (stem + "-" + uuid_hex8() + ext);
      } while (fs::exists(fs::symlink_status(target, ec)));
    }
    copy_private(src, target);
    return target.string();
  } catch (const std::exception& e) {
    warn("history image copy failed for " + src.filename().string() + ": " + e.what());
    return path;
  }
}

void delete_image(const std::string& path, const std::set<std::string>& still_referenced) {
  if (path.empty()) return;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) return;
  // Paths with ".." are refused because _normalised collapses them as text, while the kernel
  // follows links first, so the two could mean different files.
  for (const auto& part : p)
    if (part == "..") return;
  const std::string name = p.filename().string();
  if (name.empty() || name == ".") return;
  // The set is compared as text, so its members must have gone through _normalised, as those from
  // _referenced_images have.
  if (still_referenced.count(_normalised(p))) return;
  const ImagesDir dir;
  // Only a plain file that really lies in the history's own folder.
  if (!dir.open() || !dir.is(p.parent_path()) || !dir.is_regular(name)) return;
  // This check comes last because it may read several large files. Without an answer, or when the
  // name turns up in one of them, the image stays.
  const auto kept_aside = kept_aside_strings();
  if (!kept_aside || named_in(*kept_aside, name)) return;
  // A file that has already disappeared is the wanted result, so it is not reported.
  if (!dir.remove(name, ec) && ec != std::errc::no_such_file_or_directory)
    warn("history image delete failed: " + err_text(ec));
}

void clear() {
  const fs::path path = store_path();
  std::error_code ec;
  bool blocked;
  {
    std::lock_guard lock(g_aside_mutex);
    // The flag is copied out so the lock is released before the pruning, which locks the same
    // mutex in kept_aside_strings and would otherwise deadlock.
    blocked = g_save_blocked;
  }
  if (blocked) {
    // The file in place is one the app could not read nor move aside: it is the user's to recover.
    warn("history clear (file) skipped: the unreadable history.json is kept");
  } else if (fs::exists(fs::symlink_status(path, ec))) {
    if (!fs::remove(path, ec) && ec) warn("history clear (file) failed: " + err_text(ec));
  }
  // With an empty keep set each plain file in the folder becomes a candidate. If the unreadable
  // history.json is still in place, kept_aside_strings returns nothing and no image is deleted.
  _prune_orphan_images({});
}

bool _is_inside(const fs::path& path, const fs::path& folder) {
  try {
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and tolerates a missing
    // tail, so the answer holds for a file or folder not yet created. Errors count as "not
    // inside".
    fs::path a = fs::weakly_canonical(fs::absolute(path), ec);
    if (ec) return false;
    fs::path b = fs::weakly_canonical(fs::absolute(folder), ec);
    if (ec) return false;
    auto norm = [](std::string s) { return current_os() == OsKind::Windows ? util::to_lower(s) : s; };
    auto ai = a.begin();
    // Compares whole components, not characters: "/u/history_images2/a.png" is not inside
    // "/u/history_images", though the text begins the same. The folder itself counts as inside.
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
      if (bi->empty() && std::next(bi) == b.end()) break;  // a trailing separator
      if (ai == a.end() || norm(ai->string()) != norm(bi->string())) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

std::string _normalised(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  // Works on the text only: "/u/./pics/x/../a.png" becomes "/u/pics/a.png". Links are not
  // resolved, so a link and its target give different keys, and both sides of a comparison must
  // use this function.
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (current_os() == OsKind::Windows) {
    s = util::to_lower(s);
    std::replace(s.begin(), s.end(), '/', '\\');
  }
  return s;
}

std::set<std::string> _referenced_images(const std::vector<Json>& rows) {
  std::set<std::string> keep;
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    auto it = r.find("image_path");
    if (it == r.end()) continue;
    std::string p = util::text_form(*it);
    // Goes through the same normalisation that the pruning applies to folder entries; a raw path
    // here could miss its match and cost a referenced image.
    if (!p.empty()) keep.insert(_normalised(p));
  }
  return keep;
}

void _prune_orphan_images(const std::set<std::string>& keep) {
  const ImagesDir dir;
  if (!dir.open()) return;
  const auto files = dir.regular_files();
  if (!files) {
    warn("history image prune failed: the history images folder could not be listed");
    return;
  }
  const fs::path folder = images_dir();
  // Candidates are collected before the set-aside files are read, so the usual run with nothing to
  // delete skips that cost. Names are joined to images_dir() to form the same kind of key as in
  // keep.
  std::vector<std::string> victims;
  for (const auto& name : *files)
    if (!keep.count(_normalised(folder / name))) victims.push_back(name);
  if (victims.empty()) return;
  const auto kept_aside = kept_aside_strings();
  if (!kept_aside) return;
  for (const auto& name : victims) {
    // A name found in a set-aside file protects only that image; the remaining candidates are
    // still removed.
    if (named_in(*kept_aside, name)) continue;
    std::error_code ec;
    dir.remove(name, ec);  // one that cannot go is skipped
  }
}

}  // namespace history_store

}  // namespace vv
