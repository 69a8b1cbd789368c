/*
 * Runs the Python peer as a Child and talks to it through its output file. The peer is asked for
 * port 0, so the system picks a free one, and the constructor learns the number from the first
 * printed line. Later, output() reads the whole file again and wait_output() polls it.
 */
#include "support/ws_python_peer.h"

#include <filesystem>
#include <stdexcept>

#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::test {

namespace {

std::string peer_python() {
  // Debian's interpreter carries python3-websockets; a python3 earlier on PATH may not.
  if (std::filesystem::exists("/usr/bin/python3")) return "/usr/bin/python3";
  return "python3";
}

std::string peer_script() {
  return (std::filesystem::path(VV_SOURCE_DIR) / "tests" / "support" / "ws_peer.py").string();
}

}  // namespace

bool PythonWsPeer::available() {
  util::RunOptions opts;
  opts.timeout_s = 20.0;
  auto r = util::run({peer_python(), "-c", "import websockets"}, opts);
  return r.ok();
}

PythonWsPeer::PythonWsPeer(std::optional<TlsFiles> tls) : tls_(tls.has_value()) {
  // -u turns off Python's buffering; with output going to a file, the port line could otherwise
  // stay in the buffer until the wait runs out.
  std::vector<std::string> argv = {peer_python(), "-u", peer_script(), "--port", "0"};
  if (tls) {
    argv.insert(argv.end(), {"--cert", tls->cert_file.string(), "--key", tls->key_file.string()});
  }
  // child_ is declared after logs_ and so destroyed first: the process stops before its log folder
  // is deleted.
  child_ = std::make_unique<Child>(argv, util::current_environ(), logs_.path());
  std::string out;
  bool up = wait_until(
      [&] {
        out = child_->stdout_text();
        // Waiting for the newline avoids reading half a port number. A child that has ended stops
        // the wait too, which is why the text is checked again below.
        return out.find('\n') != std::string::npos || !child_->running();
      },
      20.0);
  if (!up || out.rfind("PORT ", 0) != 0)
    throw std::runtime_error("the WebSocket peer did not start: " + child_->stderr_text());
  // stoi stops at the newline: "PORT 40123\n" gives 40123.
  port_ = std::stoi(out.substr(5));
}

PythonWsPeer::~PythonWsPeer() = default;  // the child is stopped by its process id

std::string PythonWsPeer::url(std::string_view path) const {
  return std::string(tls_ ? "wss://" : "ws://") + "127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string PythonWsPeer::output() const { return child_->stdout_text(); }

bool PythonWsPeer::wait_output(std::string_view needle, double timeout_s) {
  return wait_until([&] { return output().find(needle) != std::string::npos; }, timeout_s);
}

}  // namespace vv::test
