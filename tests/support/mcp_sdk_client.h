#pragma once
// The official MCP SDK's client (npm @modelcontextprotocol/sdk), driven from a test through a
// small Node program (mcp-client/driver.cjs): each step is one JSON line in, one JSON line out.
#include <string>

#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::test {

class McpSdkClient {
 public:
  McpSdkClient();
  ~McpSdkClient();
  McpSdkClient(const McpSdkClient&) = delete;
  McpSdkClient& operator=(const McpSdkClient&) = delete;

  // Empty when the driver runs; otherwise why not (no Node, SDK not installed).
  const std::string& error() const { return error_; }

  // Sends one step and returns the driver's answer: {"ok": true, ...} or {"ok": false, "error"}.
  // A driver that does not answer in time gives {"ok": false, "error": "no answer"}.
  util::Json step(const util::Json& step, double timeout_s = 30);

 private:
  util::PipedChild child_;
  std::string buffer_;
  std::string error_;
};

}  // namespace vv::test
