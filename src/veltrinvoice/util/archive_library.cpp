// libarchive, opened when the program first packs a connector bundle or unpacks an update,
// instead of at start: with the compression libraries beneath it, it cost every start a few
// milliseconds of loading for something most sessions never do. A missing library makes
// archive_read_new and archive_write_new answer nullptr, which both callers already report.
#if defined(VV_LAZY_SYSTEM_LIBRARIES)

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#pragma GCC visibility push(hidden)
#include <archive.h>
#include <archive_entry.h>
#pragma GCC visibility pop

#include "veltrinvoice/util/lazy_library.h"

namespace {
// One handle shared by the forwarding functions below, which stand in for the libarchive calls the
// program makes. Each forwarder names this handle, so reading, writing and entry calls all resolve
// in the same library and a `struct archive` or entry made by one can be passed to another. The
// headers above are included with hidden visibility, so definitions that follow their declarations
// stay inside this module; exported, they could be picked up in place of the real library's
// functions of the same names. The anonymous namespace keeps the handle itself private to this
// translation unit.
vv::util::LazyLibrary archive_library(VV_ARCHIVE_LIBRARY, false);
}  // namespace

extern "C" {

// The arguments are the handle, the return type, the function name, its parameter list, the names
// passed on, and the answer when the library cannot be loaded. That last answer must read as a
// failure to callers: nullptr from constructors, ARCHIVE_FATAL (negative, so no byte count for the
// `la_ssize_t` writers) from operations, nullptr or 0 from entry getters, nothing for void
// functions, hence the empty last argument. This one answers a text, so a caller that asks for the
// reason still has something to print. Return types and parameters must match archive.h, because C
// linkage allows no overloads.
VV_LAZY_FUNCTION(archive_library, const char*, archive_error_string, (struct archive * a), (a),
                 "the libarchive library could not be loaded")

// Reading
VV_LAZY_FUNCTION(archive_library, struct archive*, archive_read_new, (void), (), nullptr)
VV_LAZY_FUNCTION(archive_library, int, archive_read_free, (struct archive * a), (a), ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_read_support_filter_gzip, (struct archive * a), (a), ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_read_support_filter_none, (struct archive * a), (a), ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_read_support_format_tar, (struct archive * a), (a), ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_read_support_format_zip, (struct archive * a), (a), ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_read_open_filename,
                 (struct archive * a, const char* filename, size_t block_size), (a, filename, block_size),
                 ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_read_next_header, (struct archive * a, struct archive_entry** entry),
                 (a, entry), ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_read_data_block,
                 (struct archive * a, const void** buff, size_t* size, la_int64_t* offset), (a, buff, size, offset),
                 ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_read_data_skip, (struct archive * a), (a), ARCHIVE_FATAL)

// Writing
VV_LAZY_FUNCTION(archive_library, struct archive*, archive_write_new, (void), (), nullptr)
VV_LAZY_FUNCTION(archive_library, struct archive*, archive_write_disk_new, (void), (), nullptr)
VV_LAZY_FUNCTION(archive_library, int, archive_write_disk_set_options, (struct archive * a, int flags), (a, flags),
                 ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_write_set_format_zip, (struct archive * a), (a), ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_write_zip_set_compression_deflate, (struct archive * a), (a),
                 ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_write_set_bytes_in_last_block, (struct archive * a, int bytes),
                 (a, bytes), ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_write_open,
                 (struct archive * a, void* user, archive_open_callback* opener, archive_write_callback* writer,
                  archive_close_callback* closer),
                 (a, user, opener, writer, closer), ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_write_header, (struct archive * a, struct archive_entry* entry),
                 (a, entry), ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, la_ssize_t, archive_write_data, (struct archive * a, const void* buff, size_t size),
                 (a, buff, size), ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, la_ssize_t, archive_write_data_block,
                 (struct archive * a, const void* buff, size_t size, la_int64_t offset), (a, buff, size, offset),
                 ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_write_finish_entry, (struct archive * a), (a), ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_write_close, (struct archive * a), (a), ARCHIVE_FATAL)
VV_LAZY_FUNCTION(archive_library, int, archive_write_free, (struct archive * a), (a), ARCHIVE_FATAL)

// Entries
VV_LAZY_FUNCTION(archive_library, struct archive_entry*, archive_entry_new, (void), (), nullptr)
VV_LAZY_FUNCTION(archive_library, void, archive_entry_free, (struct archive_entry * e), (e), )
VV_LAZY_FUNCTION(archive_library, const char*, archive_entry_pathname, (struct archive_entry * e), (e), nullptr)
VV_LAZY_FUNCTION(archive_library, const char*, archive_entry_hardlink, (struct archive_entry * e), (e), nullptr)
VV_LAZY_FUNCTION(archive_library, const char*, archive_entry_symlink, (struct archive_entry * e), (e), nullptr)
VV_LAZY_FUNCTION(archive_library, __LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e), 0)
VV_LAZY_FUNCTION(archive_library, __LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e), 0)
VV_LAZY_FUNCTION(archive_library, la_int64_t, archive_entry_size, (struct archive_entry * e), (e), 0)
VV_LAZY_FUNCTION(archive_library, int, archive_entry_size_is_set, (struct archive_entry * e), (e), 0)
VV_LAZY_FUNCTION(archive_library, void, archive_entry_set_pathname, (struct archive_entry * e, const char* name),
                 (e, name), )
VV_LAZY_FUNCTION(archive_library, void, archive_entry_set_filetype, (struct archive_entry * e, unsigned int type),
                 (e, type), )
VV_LAZY_FUNCTION(archive_library, void, archive_entry_set_perm, (struct archive_entry * e, __LA_MODE_T perm),
                 (e, perm), )
VV_LAZY_FUNCTION(archive_library, void, archive_entry_set_size, (struct archive_entry * e, la_int64_t size),
                 (e, size), )
VV_LAZY_FUNCTION(archive_library, void, archive_entry_set_mtime, (struct archive_entry * e, time_t t, long ns),
                 (e, t, ns), )

}  // extern "C"

#endif
