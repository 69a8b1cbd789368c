// Speed of the local batch engine: the real-time factor of `transcribe` on a 10 s clip of
// spoken audio with the generated test model, and the cost of cutting 5 minutes of audio at
// its pauses. Prints one table; run it from the build folder (bin/sherpa_engine_bench).
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "sherpa-onnx/c-api/c-api.h"
#include "veltrinvoice/stt/sherpa_engine.h"
#include "veltrinvoice/util/subprocess.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool run(const std::vector<std::string>& argv) {
  vv::util::RunOptions o;
  o.timeout_s = 120;
  vv::util::RunResult r = vv::util::run(argv, o);
  if (!r.ok()) std::fprintf(stderr, "failed: %s %s%s\n", argv[0].c_str(), r.err.c_str(), r.error.c_str());
  return r.ok();
}

std::vector<float> read_wav(const fs::path& path) {
  const SherpaOnnxWave* w = SherpaOnnxReadWave(path.c_str());
  if (!w) return {};
  std::vector<float> out(w->samples, w->samples + w->num_samples);
  SherpaOnnxFreeWave(w);
  return out;
}

// Speech with natural pauses, cut or padded to exactly `seconds`.
std::vector<float> spoken_clip(const fs::path& work, double seconds) {
  const std::string text =
      "Hello there. This is a short dictation to measure how fast the local engine decodes. "
      "It keeps talking for a while, with pauses between the sentences, like a real take.";
  fs::path raw = work / "raw.wav", wav = work / "speech.wav";
  if (!run({"espeak-ng", "-w", raw.string(), "--", text})) return {};
  if (!run({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string()})) return {};
  std::vector<float> once = read_wav(wav);
  if (once.empty()) return {};
  std::vector<float> clip;
  const size_t want = static_cast<size_t>(seconds * 16000);
  while (clip.size() < want) {
    clip.insert(clip.end(), once.begin(), once.end());
    clip.insert(clip.end(), 8000, 0.0f);
  }
  clip.resize(want);
  return clip;
}

// 5 minutes of tone bursts separated by pauses of varying length.
std::vector<float> long_audio(double seconds) {
  std::vector<float> out(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < out.size(); ++i) {
    double t = static_cast<double>(i) / 16000.0;
    bool voiced = std::fmod(t, 7.3) < 6.5;
    out[i] = voiced ? 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 180.0 * t)) : 0.0f;
  }
  return out;
}

template <typename F>
double best_of(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/vv-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path work = tmpl;
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const fs::path script = fs::path(VV_SOURCE_DIR) / "scripts" / "make_test_models.py";
  if (!run({python, script.string(), (work / "models").string()})) return 1;

  std::vector<float> clip = spoken_clip(work, 10.0);
  if (clip.empty()) return 1;

  std::printf("%-44s %12s %12s\n", "case", "seconds", "RTF / rate");
  for (const char* kind : {"omnilingual", "transducer"}) {
    vv::stt::SherpaEngineOptions o;
    o.model_type = kind;
    vv::stt::SherpaOnnxEngine engine("bench/model", o);
    engine.load_from(work / "models" / (std::string(kind) == "omnilingual" ? "word-ctc" : "word-transducer"));
    engine.transcribe(clip, "");  // warm-up
    double t = best_of(5, [&] { engine.transcribe(clip, ""); });
    std::printf("%-44s %12.4f %12.4f\n", (std::string("transcribe 10 s clip, ") + kind).c_str(), t, t / 10.0);
  }

  std::vector<float> audio = long_audio(300.0);
  size_t pieces = 0;
  double t = best_of(10, [&] { pieces = vv::stt::_split_long_audio(audio, 16000).size(); });
  std::printf("%-44s %12.4f %9.0fx RT\n", ("_split_long_audio 5 min -> " + std::to_string(pieces) + " pieces").c_str(), t,
              300.0 / t);

  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
