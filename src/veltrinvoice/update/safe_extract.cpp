// Unpacking the new build. The archive was verified against the signed digest, but the
// extraction still trusts nothing in it: every entry is tested before the first byte is written,
// only plain files and folders with tame relative paths pass, and the unpacked size is capped
// while it is written, so a bad release (or a bad signing day) cannot write outside the staging
// folder, plant links, or fill the disk.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "veltrinvoice/update/selfupdate.h"

namespace vv::selfupdate {

namespace {

using updater::UpdateError;

enum class Format { Zip, TarGz, Tar };

bool name_ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

Format format_of(const fs::path& archive) {
  std::string name = archive.filename().string();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name_ends_with(name, ".zip")) return Format::Zip;
  if (name_ends_with(name, ".tar.gz") || name_ends_with(name, ".tgz")) return Format::TarGz;
  if (name_ends_with(name, ".tar")) return Format::Tar;
  throw UpdateError("unsupported archive type: " + archive.filename().string());
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReadDeleter>;
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Writer = std::unique_ptr<archive, WriteDeleter>;

std::string damaged(archive* a) {
  const char* why = archive_error_string(a);
  return std::string("update archive is damaged: ") + (why ? why : "unreadable");
}

Reader open_reader(const fs::path& archive_path, Format format) {
  Reader r(archive_read_new());
  if (!r) throw UpdateError("update archive could not be opened");
  // Only the format the name promises: nothing else in the archive library gets a say.
  if (format == Format::Zip) {
    archive_read_support_format_zip(r.get());
    archive_read_support_filter_none(r.get());
  } else {
    archive_read_support_format_tar(r.get());
    if (format == Format::TarGz) archive_read_support_filter_gzip(r.get());
    else archive_read_support_filter_none(r.get());
  }
#ifdef _WIN32
  if (archive_read_open_filename_w(r.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) throw UpdateError(damaged(r.get()));
#else
  if (archive_read_open_filename(r.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) throw UpdateError(damaged(r.get()));
#endif
  return r;
}

// The entry's path made relative and tame: backslashes read as separators, "." and empty parts
// dropped. Nothing for an absolute path, a drive or stream colon, a ".." part or a control
// character; "" for the archive's root itself.
std::optional<std::string> clean_path(std::string name) {
  if (name.empty()) return std::nullopt;
  for (char& c : name)
    if (c == '\\') c = '/';
  if (name.front() == '/') return std::nullopt;
  if (std::any_of(name.begin(), name.end(), [](char c) { return c == ':' || static_cast<unsigned char>(c) < 0x20; }))
    return std::nullopt;
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(pos, slash - pos);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    pos = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

struct Checked {
  std::string path;  // relative, cleaned; "" is the root
  bool dir = false;
};

// Tests one entry; throws the refusal.
Checked check_entry(archive_entry* e, Format format) {
  const char* raw = archive_entry_pathname(e);
  const std::string name = raw ? raw : "";
  const auto type = archive_entry_filetype(e);
  const bool link = archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr || type == AE_IFLNK;
  if (link || (type != AE_IFREG && type != AE_IFDIR)) throw UpdateError("unsafe entry in archive: '" + name + "'");
  auto path = clean_path(name);
  if (!path) {
    if (format == Format::Zip) throw UpdateError("unsafe path in archive: " + name);
    throw UpdateError("unsafe entry in archive: '" + name + "'");
  }
  return {*path, type == AE_IFDIR};
}

}  // namespace

void _safe_extract(const fs::path& archive_path, const fs::path& dest, const ExtractLimits& limits) {
  const Format format = format_of(archive_path);
  const std::string too_many = "update archive has too many entries";
  const std::string too_big = "update archive unpacks to more than the size cap";

  // First pass: every header is tested before anything is written.
  {
    Reader r = open_reader(archive_path, format);
    std::uint64_t entries = 0, declared = 0;
    archive_entry* e = nullptr;
    for (;;) {
      const int rc = archive_read_next_header(r.get(), &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) throw UpdateError(damaged(r.get()));
      if (++entries > limits.max_entries) throw UpdateError(too_many);
      check_entry(e, format);
      if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) {
        declared += static_cast<std::uint64_t>(archive_entry_size(e));
        if (declared > limits.max_total_bytes) throw UpdateError(too_big);
      }
      if (archive_read_data_skip(r.get()) < ARCHIVE_WARN) throw UpdateError(damaged(r.get()));
    }
    if (entries == 0) throw UpdateError("update archive is empty");
  }

  // Second pass: the same tests again, and the real byte count under the cap (declared sizes
  // can lie), written by a disk writer that refuses to go through links or outside.
  fs::create_directories(dest);
  // A link-free base, so that the writer's refusal to pass through links concerns only what
  // the archive creates.
  const fs::path base = fs::canonical(dest);
  Reader r = open_reader(archive_path, format);
  Writer w(archive_write_disk_new());
  if (!w) throw UpdateError("update archive could not be unpacked");
  archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::uint64_t entries = 0, written = 0;
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(r.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) throw UpdateError(damaged(r.get()));
    if (++entries > limits.max_entries) throw UpdateError(too_many);
    const Checked c = check_entry(e, format);
    if (c.path.empty()) continue;
    const fs::path target = base / fs::path(c.path);
#ifdef _WIN32
    archive_entry_copy_pathname_w(e, target.c_str());
#else
    archive_entry_set_pathname(e, target.c_str());
#endif
    // Owner keeps read and write (and entry to folders); executable bits stay; setuid, setgid and
    // sticky bits go, and so does the archive's idea of who owns the files.
    const auto perm = static_cast<mode_t>(archive_entry_perm(e)) & 0777;
    archive_entry_set_perm(e, c.dir ? (perm | 0700) : (perm | 0600));
    if (archive_write_header(w.get(), e) < ARCHIVE_WARN) throw UpdateError(damaged(w.get()));
    if (!c.dir) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int brc = archive_read_data_block(r.get(), &buf, &size, &offset);
        if (brc == ARCHIVE_EOF) break;
        if (brc < ARCHIVE_WARN) throw UpdateError(damaged(r.get()));
        written += size;
        if (written > limits.max_total_bytes) throw UpdateError(too_big);
        if (archive_write_data_block(w.get(), buf, size, offset) < ARCHIVE_WARN) throw UpdateError(damaged(w.get()));
      }
    }
    if (archive_write_finish_entry(w.get()) < ARCHIVE_WARN) throw UpdateError(damaged(w.get()));
  }
  if (archive_write_close(w.get()) < ARCHIVE_WARN) throw UpdateError(damaged(w.get()));
}

}  // namespace vv::selfupdate
