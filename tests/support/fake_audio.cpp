/*
 * Plays a microphone whose state lives wholly in the backend: opening stores the caller's
 * callback, deliver() runs it, and destroying the returned FakeStream drops it. A stream holds
 * only a reference, so the backend must outlive it. One mutex guards the state and is held while
 * the callback runs, so the callback must not call back into the backend.
 */
#include "support/fake_audio.h"

#include <chrono>

namespace vv::test {

class FakeStream : public stt::AudioInputStream {
 public:
  explicit FakeStream(FakeAudioBackend& backend) : b_(backend) {}
  ~FakeStream() override {
    std::unique_lock lock(b_.mu_);
    // The closing block goes out before callback_ is dropped, and on_close_ is emptied first, so
    // one deliver_on_close() feeds one closing stream.
    if (!b_.on_close_.empty() && b_.callback_) {
      auto block = std::move(b_.on_close_);
      b_.on_close_.clear();
      b_.callback_(block, "");
    }
    b_.open_ = false;
    b_.callback_ = nullptr;
    b_.broken_.clear();
    b_.cv_.notify_all();
  }
  std::string failure() override {
    std::lock_guard lock(b_.mu_);
    return b_.broken_;
  }

 private:
  FakeAudioBackend& b_;
};

std::unique_ptr<stt::AudioInputStream> FakeAudioBackend::open_default_input(const stt::InputFormat& format,
                                                                            stt::AudioBlockCallback callback) {
  std::unique_lock lock(mu_);
  // The hang is waited out before the failure check, so a message set by fail_open() during the
  // hang makes the released open throw. An open that throws is not counted in opens_.
  cv_.wait(lock, [&] { return !hang_; });
  if (!fail_message_.empty()) throw stt::AudioInputError(fail_message_);
  ++opens_;
  format_ = format;
  callback_ = std::move(callback);
  open_ = true;
  cv_.notify_all();
  return std::make_unique<FakeStream>(*this);
}

bool FakeAudioBackend::deliver(std::span<const float> samples, const std::string& status) {
  // Held for the whole callback, like a real stream: no callback runs once close has begun.
  std::lock_guard lock(mu_);
  if (!open_ || !callback_) return false;
  callback_(samples, status);
  return true;
}

bool FakeAudioBackend::wait_open(double timeout_s, int n) {
  std::unique_lock lock(mu_);
  // Both conditions must hold: with n = 2, a first stream still open is not enough, nor are two
  // opens whose stream has closed since.
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return open_ && opens_ >= n; });
}

bool FakeAudioBackend::is_open() {
  std::lock_guard lock(mu_);
  return open_;
}

int FakeAudioBackend::opens() {
  std::lock_guard lock(mu_);
  return opens_;
}

stt::InputFormat FakeAudioBackend::last_format() {
  std::lock_guard lock(mu_);
  return format_;
}

void FakeAudioBackend::fail_open(const std::string& message) {
  std::lock_guard lock(mu_);
  fail_message_ = message;
}

void FakeAudioBackend::hang_open() {
  std::lock_guard lock(mu_);
  hang_ = true;
}

void FakeAudioBackend::release_open() {
  std::lock_guard lock(mu_);
  hang_ = false;
  cv_.notify_all();
}

void FakeAudioBackend::break_stream(const std::string& why) {
  std::lock_guard lock(mu_);
  broken_ = why;
}

void FakeAudioBackend::deliver_on_close(std::vector<float> samples) {
  std::lock_guard lock(mu_);
  on_close_ = std::move(samples);
}

}  // namespace vv::test
