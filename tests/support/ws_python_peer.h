#pragma once
// The independent WebSocket peer (tests/support/ws_peer.py on Debian's python3-websockets) as
// a real second process: started on a free port of 127.0.0.1, plain or TLS, stopped by its
// process id when the object goes away.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/loopback_http.h"
#include "support/test_env.h"

namespace vv::test {

class PythonWsPeer {
 public:
  // Throws std::runtime_error when the peer does not come up (the reason is in the text).
  explicit PythonWsPeer(std::optional<TlsFiles> tls = std::nullopt);
  ~PythonWsPeer();

  int port() const { return port_; }
  // ws://127.0.0.1:port/path (wss:// with TLS).
  std::string url(std::string_view path) const;
  // Waits until the peer has printed `needle`.
  bool wait_output(std::string_view needle, double timeout_s);
  std::string output() const;

  // Whether Debian's python3 with the websockets module is there to run the peer.
  static bool available();

 private:
  TempDir logs_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace vv::test
