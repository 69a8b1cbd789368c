#include "support/fake_engine.h"

#include <chrono>
#include <cmath>
#include <numbers>

namespace vv::test {

FakeEngine::FakeEngine(std::string word) : stt::TranscriptionEngine("Fake") {
  decoder_ = [word](std::span<const float> audio) {
    for (float s : audio)
      if (std::fabs(s) > 0.1f) return word;
    return std::string();
  };
}

stt::TranscriptionResult FakeEngine::transcribe(std::span<const float> audio, const std::string& language) {
  std::function<std::string(std::span<const float>)> decoder;
  {
    std::unique_lock lock(mu_);
    ++calls_;
    languages_.push_back(language);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    if (!fail_message_.empty()) throw stt::EngineError(fail_message_);
    decoder = decoder_;
  }
  return stt::TranscriptionResult{decoder(audio), language, std::nullopt};
}

void FakeEngine::set_decoder(std::function<std::string(std::span<const float>)> decoder) {
  std::lock_guard lock(mu_);
  decoder_ = std::move(decoder);
}

void FakeEngine::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeEngine::release() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

void FakeEngine::fail_with(const std::string& message) {
  std::lock_guard lock(mu_);
  fail_message_ = message;
}

int FakeEngine::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeEngine::wait_calls(int n, double timeout_s) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return calls_ >= n; });
}

std::vector<std::string> FakeEngine::languages() const {
  std::lock_guard lock(mu_);
  return languages_;
}

std::vector<float> tone(double seconds, float amplitude) {
  std::vector<float> out(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / 16000.0));
  return out;
}

std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<size_t>(seconds * 16000), 0.0f); }

}  // namespace vv::test
