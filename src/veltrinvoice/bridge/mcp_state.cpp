#include "veltrinvoice/bridge/mcp_state.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/fs.h"

namespace vv::mcp_bridge {

using util::Json;

namespace {

// The record is a handful of fields; anything much larger is not one.
constexpr std::uintmax_t STATE_MAX_BYTES = 64 * 1024;
// The running record carries the access token, so the file is owner-only whatever it holds.
constexpr unsigned STATE_FILE_MODE = 0600;

double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::filesystem::path state_path() { return _user_app_dir() / STATE_FILE_NAME; }

std::optional<Json> read_state() {
  std::string text;
  std::error_code ec;
  if (!util::read_file(state_path(), text, ec, STATE_MAX_BYTES)) return std::nullopt;
  std::optional<Json> record = util::parse_json(text);
  if (!record || !record->is_object()) return std::nullopt;
  auto port = record->find("port");
  // nlohmann keeps booleans and floats apart from integers, so `true` and 27181.0 fail here.
  if (port == record->end() || !port->is_number_integer()) return std::nullopt;
  return record;
}

void clear_state() {
  std::error_code ec;
  std::filesystem::remove(state_path(), ec);
}

void write_stopped_state(std::int64_t port, std::string_view version) {
  try {
    if (auto current = read_state()) {
      auto status = current->find("status");
      if (status != current->end() && *status == STATE_UPDATING) return;
    }
    Json record = Json::object();
    record["port"] = port;
    record["status"] = STATE_STOPPED;
    record["pid"] = static_cast<std::int64_t>(::getpid());
    record["version"] = std::string(version);
    record["ts"] = epoch_seconds();
    const std::filesystem::path path = state_path();
    std::error_code ec;
    if (!util::ensure_dir(path.parent_path(), true, ec) ||
        !util::write_file_atomic(path, util::dump_json(record), STATE_FILE_MODE, ec))
      throw std::system_error(ec);
  } catch (const std::exception& e) {
    log(std::string("mcp: could not write the stopped marker: ") + e.what(), "warning");
  }
}

}  // namespace vv::mcp_bridge
