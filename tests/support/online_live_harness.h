#pragma once
// The wire side of the live-session contract for online sessions: a Deepgram or OpenAI
// stand-in scripted to say "hello world" for three capture blocks, and a socket wrapper that
// counts the audio sends and can hold or break them. A harness for LiveSessionConformance
// derives from it and adds `make`, building its session with `opener()`.
//
// A destroyed session's threads run on by themselves. The harness waits for them to let go of
// their sockets before it goes, so the test process never exits (and tears down the TLS
// library) under a thread that is still sending.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/ws_stand_ins.h"
#include "veltrinvoice/net/ws_client.h"
#include "veltrinvoice/stt/online_streaming.h"

namespace vv::test {

struct WireControl {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool broken = false;
  int audio_sends = 0;
  int open_sockets = 0;
};

// Stands between the session and the real socket; only audio goes through the gate.
class ControlledSocket : public stt::StreamSocket {
 public:
  ControlledSocket(std::shared_ptr<stt::StreamSocket> inner, std::shared_ptr<WireControl> control)
      : inner_(std::move(inner)), control_(std::move(control)) {
    std::lock_guard lock(control_->mu);
    ++control_->open_sockets;
  }
  ~ControlledSocket() override {
    inner_.reset();
    std::lock_guard lock(control_->mu);
    --control_->open_sockets;
    control_->cv.notify_all();
  }
  void send_text(std::string_view text) override {
    if (text.find("input_audio_buffer.append") != std::string_view::npos) gate();
    inner_->send_text(text);
  }
  void send_binary(std::string_view data) override {
    gate();
    inner_->send_binary(data);
  }
  std::optional<ws_client::Message> recv(std::optional<double> t) override { return inner_->recv(t); }
  void close() noexcept override { inner_->close(); }

 private:
  void gate() {
    std::unique_lock lock(control_->mu);
    ++control_->audio_sends;
    control_->cv.wait(lock, [&] { return !control_->held; });
    if (control_->broken) throw ws_client::NetworkError("connection failed: Broken pipe");
  }
  std::shared_ptr<stt::StreamSocket> inner_;
  std::shared_ptr<WireControl> control_;
};

template <bool Deepgram>
struct OnlineLiveHarness {
  static constexpr bool kFallbackAfterTimeout = true;
  static constexpr const char* kTimeoutWarning = "Online streaming session did not finish in time";
  static constexpr const char* kCallbackWarning = "online streaming on_partial callback failed";
  std::shared_ptr<WireControl> control = std::make_shared<WireControl>();
  std::unique_ptr<LiveStandIn> stand_in;

  OnlineLiveHarness() {
    if (Deepgram) {
      auto s = std::make_unique<DeepgramStandIn>();
      // The words come back only for audio: a take without any stays empty.
      s->after_audio[0] = {DeepgramStandIn::results("hello", false, false)};
      s->after_audio[1] = {DeepgramStandIn::results("hello world", true, true)};
      stand_in = std::move(s);
    } else {
      auto s = std::make_unique<OpenAiStandIn>();
      s->after_append[0] = {OpenAiStandIn::delta("hello")};
      s->after_append[1] = {OpenAiStandIn::delta(" world"), OpenAiStandIn::completed("hello world")};
      stand_in = std::move(s);
    }
  }
  ~OnlineLiveHarness() {
    release_work();
    std::unique_lock lock(control->mu);
    if (!control->cv.wait_for(lock, std::chrono::seconds(20), [&] { return control->open_sockets == 0; }))
      ADD_FAILURE() << "a session's threads still hold its socket";
  }

  // The real WebSocket connection behind the gate.
  stt::StreamOpener opener() const {
    return [inner = stt::websocket_opener(), control = control](const std::string& url, const ws_client::Headers& h) {
      return std::make_shared<ControlledSocket>(inner(url, h), control);
    };
  }
  static std::vector<float> block() {
    std::vector<float> v(1024);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    return v;
  }
  std::vector<std::vector<float>> speech_blocks() { return {block(), block(), block()}; }
  std::string expected_text() { return "hello world"; }
  void hold_work() {
    std::lock_guard lock(control->mu);
    control->held = true;
  }
  void release_work() {
    std::lock_guard lock(control->mu);
    control->held = false;
    control->cv.notify_all();
  }
  void fail_work() {
    std::lock_guard lock(control->mu);
    control->broken = true;
  }
  int work_count() {
    std::lock_guard lock(control->mu);
    return control->audio_sends;
  }
};

}  // namespace vv::test
