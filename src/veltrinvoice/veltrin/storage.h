#pragma once
// Where captures are written, how each file is named and written, and the sweep of old ones.
// No window-system calls and no configuration reads: callers pass the user's folder and the
// tier. Safe from any thread (in-memory images only).
#include <QImage>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/core/paths.h"

namespace vv::veltrin {

inline constexpr std::string_view CAPTURE_PREFIX = "veltrin-";

// The captures folder, created when missing. A non-empty `save_dir` is used as it is (with
// its parents created, permissions untouched). Otherwise the default folder
// <system temp>/VeltrinVoice/veltrin (plus /dev in a source run), where on POSIX systems each
// of those folders must be a real folder (no link), owned by this user and made owner-only;
// when one is not, the per-user folder's `veltrin` subfolder (0700) is used instead and the
// first time in the process a warning says so. Throws std::filesystem::filesystem_error when
// the folder it settles on cannot be created.
std::filesystem::path veltrin_dir(const std::optional<std::filesystem::path>& save_dir = std::nullopt);

// Encodes `image` at the tier and writes it to veltrin_dir(save_dir) as
// veltrin-<YYYYmmdd-HHMMSS>-<8 hex>.<png|jpg>; `entry_id` and `ts` replace the random id and
// the local time stamp (each must be letters, digits, '-' or '_', at most 64 of them, else
// it is replaced by the generated value and a warning logged, so a name never leaves the
// folder). The file is created owner-only (0600) and never through a symbolic link. Returns
// the path, or nothing when there was no image or encoding or writing failed (logged); a
// folder that cannot be created throws as in veltrin_dir.
std::optional<std::filesystem::path> save_capture(const QImage& image,
                                                  const std::optional<std::filesystem::path>& save_dir = std::nullopt,
                                                  const std::optional<std::string>& entry_id = std::nullopt,
                                                  const std::optional<std::string>& ts = std::nullopt,
                                                  std::string_view quality = "high", bool width_only = false);

// Deletes the regular files named veltrin-* in veltrin_dir(save_dir) last modified strictly
// before `now` (seconds since the epoch, default the current time) minus `max_age_days`,
// except those in `keep` (compared as absolute, textually normalised paths, the platform's
// case rule applied; links not resolved). A file that fails is skipped; any other failure is
// logged and ends the sweep. A negative or non-finite age deletes nothing. Returns the count.
int cleanup_old(const std::optional<std::filesystem::path>& save_dir = std::nullopt, double max_age_days = 7,
                std::optional<double> now = std::nullopt, const std::vector<std::filesystem::path>& keep = {});

namespace detail {
// The comparison key of a path in the keep set for the given OS: absolute, textually
// normalised; on Windows also lower case with backslashes.
std::string keep_key(const std::filesystem::path& path, OsKind os);
// Whether `part` may stand in a capture file name as its stamp or id.
bool name_part_ok(std::string_view part);
// Lets the once-per-process warning about an untrusted default folder be logged again.
void reset_untrusted_warning();
}  // namespace detail

}  // namespace vv::veltrin
