#pragma once
// A bridge host for tests: scripted answers, every call recorded, tickets the test resolves, any
// operation missing or throwing on demand. `host()` builds the contract from the current script;
// the script is read at call time, so a test may change it between calls.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "veltrinvoice/bridge/mcp_host.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::test {

class FakeBridgeHost : public std::enable_shared_from_this<FakeBridgeHost> {
 public:
  // Answers of the short operations (read at call time).
  util::Json last_capture;
  util::Json history = util::Json::array();
  util::Json windows = util::Json::array();
  util::Json annotate_answer = util::Json{{"ok", true}};
  util::Json show_answer = util::Json{{"ok", true}, {"path", "/tmp/cap.png"}};
  util::Json focus_answer = util::Json{{"ok", true}, {"window", "Notes"}, {"focused", true}};
  // A begin operation resolves its ticket at once with this when it is not null; otherwise the
  // ticket stays pending for the test (`pending()`).
  util::Json capture_answer, ask_answer, scroll_answer;
  bool scroll_progress = false;  // tickets of begin_scroll_capture carry a progress queue

  // Operation names the host lacks, and those that throw std::runtime_error("host trouble").
  std::set<std::string> missing, throwing;

  std::shared_ptr<const mcp_bridge::BridgeHost> host();

  // Hands the script as it stands to the host's next caller. Every operation takes the fake's
  // lock before it reads the script, so a call that reaches the bridge through this process's
  // own sockets is ordered after the test's changes already; one that travels through another
  // process (an MCP client the test drives over a pipe) is not, and needs this before the call.
  void publish_script() const;

  // Every call so far as {op, ...arguments}, oldest first.
  std::vector<util::Json> calls() const;
  std::vector<std::string> ops() const;
  void clear_calls();
  // Tickets handed out and not born resolved, oldest first.
  std::vector<std::shared_ptr<mcp_bridge::CaptureTicket>> pending() const;

 private:
  void record(util::Json call);
  void maybe_throw(const std::string& op) const;
  std::shared_ptr<mcp_bridge::CaptureTicket> ticket(const util::Json& answer, bool progress);

  mutable std::mutex mu_;
  std::vector<util::Json> calls_;
  std::vector<std::shared_ptr<mcp_bridge::CaptureTicket>> pending_;
};

// A small real PNG of the given size, as bytes.
util::Json::binary_t png_bytes(int width, int height);

}  // namespace vv::test
