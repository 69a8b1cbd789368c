// The local language model, in this process and in the worker: load time, time to the first
// token, tokens per second, resident memory of the app and of the worker, and what the worker's
// pipe costs per real generation request: the same prompt generated in this process and through
// the worker, the difference of the medians. (A no-op request's round trip is reported beside
// it.) Targets: the worker's overhead per generation request under 5 ms; with the worker in use
// the app's resident memory does not grow by the model.
//
// Usage: local_llm_bench [MODEL_DIR]   (default: generates the tiny test model into a
// temporary folder from tests/support/fixtures/genai with scripts/make_test_models.py)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ort_genai.h"
#include "veltrinvoice/text/enhance_proc.h"
#include "veltrinvoice/text/local_llm.h"
#include "veltrinvoice/util/subprocess.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vv;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

std::string self_dir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? fs::path(std::string(buf, static_cast<size_t>(n))).parent_path().string() : ".";
}

fs::path make_model() {
  const fs::path out = fs::temp_directory_path() / ("vv-llm-bench-" + std::to_string(::getpid()));
  const fs::path src = fs::path(VV_SOURCE_DIR) / "tests" / "support" / "fixtures" / "genai" / "tiny-random-gpt2-fp32";
  util::RunOptions o;
  o.timeout_s = 300;
  const auto r = util::run({"/usr/bin/python3", (fs::path(VV_SOURCE_DIR) / "scripts" / "make_test_models.py").string(),
                            out.string(), "--genai-from", src.string()},
                           o);
  if (!r.ok()) {
    std::fprintf(stderr, "could not generate the model: %s%s\n", r.error.c_str(), r.err.c_str());
    std::exit(2);
  }
  return out / "chatml";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path model = argc > 1 ? fs::path(argv[1]) : make_model();
  const std::string sys = "Fix the grammar. Keep the meaning.", user = "Text: this are a test of the model";
  const int rounds = 7;
  std::printf("model: %s\n", model.c_str());

  // Raw runtime: first token and tokens per second.
  {
    const auto t0 = Clock::now();
    auto m = OgaModel::Create(model.c_str());
    auto tok = OgaTokenizer::Create(*m);
    std::printf("runtime load: %.1f ms\n", ms_since(t0));
    auto seq = OgaSequences::Create();
    tok->Encode(local_llm::chatml_prompt(sys, user).c_str(), *seq);
    auto params = OgaGeneratorParams::Create(*m);
    params->SetSearchOption("max_length", 512);
    params->SetSearchOptionBool("do_sample", false);
    const auto g0 = Clock::now();
    auto gen = OgaGenerator::Create(*m, *params);
    gen->AppendTokenSequences(*seq);  // the prompt is read here
    gen->GenerateNextToken();
    const double first = ms_since(g0);
    int n = 1;
    while (!gen->IsDone()) {
      gen->GenerateNextToken();
      ++n;
    }
    const double total = ms_since(g0);
    std::printf("first token: %.2f ms; %d tokens at %.0f tokens/s\n", first, n, n / (total / 1000.0));
  }

  const double app_rss_start = rss_mb(0);
  // In the app process.
  std::vector<double> inproc;
  double inproc_rss_growth = 0;
  {
    local_llm::OnnxGenaiProvider p(model.string());
    const auto t0 = Clock::now();
    p.prepare();
    std::printf("in-process load: %.1f ms\n", ms_since(t0));
    for (int i = 0; i < rounds; ++i) {
      const auto g0 = Clock::now();
      p.generate(sys, user);
      inproc.push_back(ms_since(g0));
    }
    inproc_rss_growth = rss_mb(0) - app_rss_start;
    p.unload();
  }

  // In the worker.
  enhance_proc::WorkerLaunch launch;
  launch.argv = {self_dir() + "/veltrinvoice"};
  launch.env = util::current_environ();
  std::vector<double> worker;
  const double app_rss_before_worker = rss_mb(0);
  double worker_rss = 0, app_rss_growth = 0;
  {
    enhance_proc::SubprocessGenaiProvider p(model.string(), {}, launch);
    const auto t0 = Clock::now();
    p.prepare();
    std::printf("worker start + load: %.1f ms\n", ms_since(t0));
    if (p.in_fallback() || p.worker_pid() < 0) {
      std::printf("FAIL: the worker did not start\n");
      return 1;
    }
    for (int i = 0; i < rounds; ++i) {
      const auto g0 = Clock::now();
      p.generate(sys, user);
      worker.push_back(ms_since(g0));
    }
    worker_rss = rss_mb(p.worker_pid());
    app_rss_growth = rss_mb(0) - app_rss_before_worker;
    p.unload();
  }

  // The pipe on its own: request and reply lines through a real worker, with no model work.
  std::vector<double> round_trips;
  {
    util::Environ env = launch.env.value_or(util::current_environ());
    env["VELTRINVOICE_ROLE"] = "enhance_worker";
    util::PipedChild c = util::spawn_piped(launch.argv, std::nullopt, env);
    if (c.pid < 0) {
      std::printf("FAIL: %s\n", c.error.c_str());
      return 1;
    }
    FILE* out = ::fdopen(c.stdout_fd, "r");
    char line[4096];
    for (int i = 0; i < 200; ++i) {
      const std::string req = "{\"cmd\": \"ping\", \"system\": \"" + sys + "\", \"user\": \"" + user + "\", \"id\": " +
                              std::to_string(i) + "}\n";
      const auto t0 = Clock::now();
      if (::write(c.stdin_fd, req.data(), req.size()) < 0 || !std::fgets(line, sizeof line, out)) break;
      round_trips.push_back(ms_since(t0));
    }
    ::close(c.stdin_fd);
    std::fclose(out);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
  }
  const double overhead = median(worker) - median(inproc);
  std::printf("generate median: in-process %.2f ms, worker %.2f ms (the worker runs below normal priority)\n",
              median(inproc), median(worker));
  std::printf("no-op request round trip median over %zu requests: %.3f ms\n", round_trips.size(),
              median(round_trips));
  std::printf("worker overhead per generation request: %.3f ms, target < 5 ms: %s\n", overhead,
              overhead < 5.0 ? "PASS" : "FAIL");
  std::printf("RSS: app at start %.1f MB, grew %.1f MB with the model in-process, %.1f MB with the worker; worker "
              "%.1f MB\n",
              app_rss_start, inproc_rss_growth, app_rss_growth, worker_rss);
  bool ok = true;
  if (overhead >= 5.0) {
    std::printf("FAIL: worker overhead %.2f ms per generation request\n", overhead);
    ok = false;
  }
  // The model's own footprint shows in the worker; the app may only grow by bookkeeping.
  if (app_rss_growth > std::max(2.0, inproc_rss_growth / 2)) {
    std::printf("FAIL: the app grew by %.1f MB with the worker in use\n", app_rss_growth);
    ok = false;
  }
  if (argc <= 1) fs::remove_all(model.parent_path());
  std::printf(ok ? "PASS\n" : "FAIL\n");
  return ok ? 0 : 1;
}
