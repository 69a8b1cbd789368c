// Load time and real-time factor of each generated model family, beside the CTC model the
// other benchmarks use: what the per-family recognizers and the checks before loading cost.
// Reports only; there is no target. Run it from the build folder (bin/model_families_bench).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sherpa-onnx/c-api/c-api.h"
#include "veltrinvoice/stt/sherpa_engine.h"
#include "veltrinvoice/util/subprocess.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a helper program with a 120 second limit. On failure it prints the program's name with both
// error texts, and callers need only test the result.
bool run(const std::vector<std::string>& argv) {
  vv::util::RunOptions o;
  o.timeout_s = 120;
  vv::util::RunResult r = vv::util::run(argv, o);
  if (!r.ok()) std::fprintf(stderr, "failed: %s %s%s\n", argv[0].c_str(), r.err.c_str(), r.error.c_str());
  return r.ok();
}

// Ten seconds of speech with pauses, from espeak-ng.
std::vector<float> clip_10s(const fs::path& work) {
  fs::path raw = work / "raw.wav", wav = work / "speech.wav";
  if (!run({"espeak-ng", "-w", raw.string(), "--",
            "Hello there. This is a short dictation with pauses between the sentences, like a real take."}))
    return {};
  // Resampled to 16 kHz mono because the sample counts below assume 16,000 samples per second.
  if (!run({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string()})) return {};
  const SherpaOnnxWave* w = SherpaOnnxReadWave(wav.c_str());
  if (!w) return {};
  // The samples are copied out because SherpaOnnxFreeWave releases the memory they live in.
  std::vector<float> once(w->samples, w->samples + w->num_samples);
  SherpaOnnxFreeWave(w);
  std::vector<float> clip;
  // Repeats the take with 8,000 zeros, half a second of silence, after each copy. A take of 96,000
  // samples grows to 104,000, then 208,000, and the resize cuts it to 160,000, exactly 10 s.
  while (clip.size() < 160000) {
    clip.insert(clip.end(), once.begin(), once.end());
    clip.insert(clip.end(), 8000, 0.0f);
  }
  clip.resize(160000);
  return clip;
}

// Keeps the shortest run in seconds, because other work on the machine can only lengthen a run.
// The result stays at 1e9 if runs is zero.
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
  // Must be a writable array, since mkdtemp replaces the X characters in place with the name it
  // created.
  char tmpl[] = "/tmp/vv-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path work = tmpl;
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const fs::path script = fs::path(VV_SOURCE_DIR) / "scripts" / "make_test_models.py";
  if (!run({python, script.string(), (work / "models").string()})) return 1;
  const std::vector<float> clip = clip_10s(work);
  if (clip.empty()) return 1;

  // One table row: label is only printed, model_type and subtype go into the engine options, and
  // folder names the model's directory under models. The two Whisper rows differ only in label and
  // folder.
  struct Family {
    const char* label;
    const char* model_type;
    const char* subtype;
    const char* folder;
  };
  const Family families[] = {
      {"CTC (omnilingual form)", "omnilingual", "", "word-ctc"},
      {"icefall transducer", "transducer", "", "word-transducer"},
      {"NeMo TDT transducer (Parakeet form)", "transducer", "nemo_transducer", "word-nemo-tdt"},
      {"SenseVoice", "sense_voice", "", "word-sense-voice"},
      {"Moonshine", "moonshine", "", "word-moonshine"},
      {"Whisper (small form)", "whisper", "", "word-whisper-small"},
      {"Whisper (turbo form)", "whisper", "", "word-whisper-turbo"},
      {"Qwen3-ASR", "qwen3_asr", "", "word-qwen3-asr"},
  };
  std::printf("%-40s %12s %12s %10s\n", "family", "load s", "10 s clip s", "RTF");
  for (const auto& f : families) {
    vv::stt::SherpaEngineOptions o;
    o.model_type = f.model_type;
    o.transducer_subtype = f.subtype;
    vv::stt::SherpaOnnxEngine engine("bench/model", o);
    const fs::path folder = work / "models" / f.folder;
    // All three loads go to the same engine, and the transcribe calls below use what the last one
    // left.
    const double load = best_of(3, [&] { engine.load_from(folder); });
    engine.transcribe(clip, "");  // warm-up
    const double t = best_of(5, [&] { engine.transcribe(clip, ""); });
    // The last column divides by the clip's 10 seconds: 0.25 s of work gives 0.025, and anything
    // below 1 is faster than real time.
    std::printf("%-40s %12.4f %12.4f %10.4f\n", f.label, load, t, t / 10.0);
  }
  std::error_code ec;
  // The error_code form doesn't throw on a filesystem error, so a failed clean-up leaves the exit
  // code at 0.
  fs::remove_all(work, ec);
  return 0;
}
