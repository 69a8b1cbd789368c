#pragma once
// A scripted microphone for recorder tests: the test decides when blocks arrive (each
// delivery runs the stream's callback as the audio thread would), when opening fails or hangs,
// and when a running stream breaks.
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "veltrinvoice/stt/audio_input.h"

namespace vv::test {

class FakeAudioBackend : public stt::AudioBackend {
 public:
  std::unique_ptr<stt::AudioInputStream> open_default_input(const stt::InputFormat& format,
                                                            stt::AudioBlockCallback callback) override;

  // Runs the open stream's callback with `samples` (status: "" = clean block). False when no
  // stream is open.
  bool deliver(std::span<const float> samples, const std::string& status = {});
  // Waits until a stream is open (or `n` streams were opened in all).
  bool wait_open(double timeout_s, int n = 1);
  bool is_open();
  int opens();
  stt::InputFormat last_format();

  // The next opens throw AudioInputError(message); "" opens normally again.
  void fail_open(const std::string& message);
  // The next opens block until `release_open()` (a hung driver).
  void hang_open();
  void release_open();
  // The open stream reports this failure from now on (device unplugged).
  void break_stream(const std::string& why);
  // One block the stream delivers while it is being closed (the last callback before stop).
  void deliver_on_close(std::vector<float> samples);

 private:
  friend class FakeStream;
  std::mutex mu_;
  std::condition_variable cv_;
  stt::AudioBlockCallback callback_;
  bool open_ = false;
  int opens_ = 0;
  stt::InputFormat format_;
  std::string fail_message_;
  bool hang_ = false;
  std::string broken_;
  std::vector<float> on_close_;
};

}  // namespace vv::test
