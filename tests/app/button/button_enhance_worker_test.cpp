// The button with the real local language model in its worker process: the built program in
// the worker role, on a GenAI model generated from the shared tiny GPT-2 (random weights, so
// the answer is meaningless). The warm-up loads the model in the worker, a dictation's rewrite
// runs there and ends in a result or in the raw fallback, and the idle release ends the worker.
#include <gtest/gtest.h>

#include <QTest>
#include <signal.h>

#include "app/button/enhance_fixture.h"
#include "support/genai_fixtures.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/app/config/voice_modes.h"
#include "veltrinvoice/text/enhance_proc.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using enhance_proc::SubprocessGenaiProvider;
using util::Json;

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class EnhanceWorker : public testing_support::ButtonTest {
 protected:
  void SetUp() override {
    ButtonTest::SetUp();
    std::string why;
    auto dir = test::genai_models_dir(&why);
    ASSERT_TRUE(dir) << why;
    model_ = (*dir / "chatml").string();
  }

  // The real builder's local provider, started as the built program rather than this test
  // program, with a private home and a hub that cannot be reached.
  FloatingButton& make_button() {
    ButtonOptions o;
    o.build_enhancer = [this](const Json* cfg, const std::optional<std::string>& ref,
                              const std::optional<std::string>& model) -> std::unique_ptr<text_enhance::EnhanceProvider> {
      if (ref != "local") return text_enhance::build_provider(cfg, ref, model);
      enhance_proc::WorkerLaunch launch;
      launch.argv = {"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", test::source_exe(), (worker_home_.path() / "worker.err").string()};
      launch.env = test::isolated_env(worker_home_.path());
      (*launch.env)["HF_HUB_CACHE"] = (worker_home_.path() / "hub").string();
      (*launch.env)["HF_ENDPOINT"] = "http://127.0.0.1:9";
      return std::make_unique<SubprocessGenaiProvider>(model.value_or(""), hub::HubOptions{}, launch);
    };
    return make(o);
  }
  SubprocessGenaiProvider* resident(FloatingButton& b) {
    return b._local_slot ? dynamic_cast<SubprocessGenaiProvider*>(b._local_slot->second.get()) : nullptr;
  }

  std::string model_;
  test::TempDir worker_home_;
};

TEST_F(EnhanceWorker, ThePrewarmLoadsTheModelInTheWorkerAndARewriteRunsThere) {
  use_config(Json{{"voice_mode", "polish"}, {"enhance", {{"provider", "local"}, {"local_model", model_}}}});
  auto& b = make_button();
  b._prewarm_enhancer();
  SubprocessGenaiProvider* p = resident(b);
  ASSERT_TRUE(p);
  ASSERT_TRUE(QTest::qWaitFor([&] { return p->is_loaded(); }, 60000)) << "the model never loaded";
  const pid_t worker = p->worker_pid();
  EXPECT_GT(worker, 0);
  EXPECT_FALSE(p->in_process().is_loaded()) << "the app process itself loaded the model";

  b._state = "ready";
  const Json polish = voice_mode_active();
  ASSERT_TRUE(b._run_enhance(polish, "this are a test of the model", std::nullopt, "", nullptr, {}, std::nullopt, true,
                             b._output_route(polish)));
  EXPECT_EQ(b._state, "processing") << "a downloaded model needs no download look";
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._state == "ready"; }, 120000)) << "the rewrite never ended";
  ASSERT_EQ(b._history.size(), 1u);
  const HistoryEntry& e = b._history.front();
  // Random weights: a text of some sort, or the raw dictation when the answer was blank.
  if (e.kind == "voice") {
    EXPECT_EQ(e.text, "this are a test of the model");
    EXPECT_EQ(b.toolTip(), "Polish failed \xE2\x80\x94 delivered raw text");
  } else {
    EXPECT_EQ(e.kind, "polished");
    EXPECT_FALSE(util::trim(e.text).empty());
    EXPECT_EQ(b.toolTip(), "Polish \xE2\x86\x92 Inserted at cursor");
  }
  EXPECT_EQ(p->worker_pid(), worker) << "the run used the warmed worker";
  EXPECT_EQ(p->failure_count(), 0) << test::read_text(worker_home_.path() / "worker.err");

  // A spell in the plain mode: the worker goes.
  b._set_voice_mode("voice");
  b._maybe_unload_enhancer();
  EXPECT_FALSE(b._local_slot);
  EXPECT_TRUE(QTest::qWaitFor([&] { return process_gone(worker); }, 10000)) << "worker " << worker << " still runs";
}

}  // namespace
}  // namespace vv::app
