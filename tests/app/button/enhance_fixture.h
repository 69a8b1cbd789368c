#pragma once
// Enhancement providers on cue for button tests: scripted providers behind the real provider
// interface (availability, cache state, loads, answers, errors, and runs held until the test
// lets them go), built by the button through its provider builder, and a journal of what was
// built and unloaded in which order. The test keeps each provider's script while the button
// owns the provider.
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/button/button_fixture.h"
#include "support/fake_winsys.h"
#include "veltrinvoice/text/text_enhance.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/thread.h"

namespace vv::app::testing_support {

// The order of builds and unloads across every provider of a test.
class Journal {
 public:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// What one provider does, and what was asked of it.
struct ProviderScript {
  // Set when built: the routing and the settings it was built from.
  std::string ref;
  std::string model;  // the model override, "" for none
  std::string api_key;

  std::atomic<bool> available{true};
  std::atomic<bool> available_throws{false};
  std::atomic<bool> cached{true};
  std::atomic<bool> cached_throws{false};
  std::atomic<bool> loaded{false};
  std::atomic<int> prepares{0};
  std::atomic<int> unloads{0};
  std::atomic<int> generates{0};

  // Answer or error of `generate` and `prepare` (read when called).
  std::string answer = "Polished text.";
  std::optional<std::string> error;
  std::optional<std::string> prepare_error;
  std::optional<std::string> unload_error;

  // Thread names seen by prepare and unload; the prompts of every generate.
  std::vector<std::string> prepare_threads, unload_threads;
  std::vector<std::pair<std::string, std::string>> prompts;

  // While held, `prepare` and `generate` wait until released.
  void hold() {
    std::lock_guard lock(mu);
    held = true;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
  }
  void wait_while_held() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return !held; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
};

class ScriptedOnline : public text_enhance::EnhanceProvider {
 public:
  ScriptedOnline(std::string name, std::shared_ptr<ProviderScript> s) : name_(std::move(name)), s_(std::move(s)) {}
  std::string name() const override { return name_; }
  bool available() override {
    if (s_->available_throws) throw std::runtime_error("settings unreadable");
    return s_->available;
  }
  std::string generate(const std::string& system, const std::string& user) override {
    ++s_->generates;
    {
      std::lock_guard lock(s_->mu);
      s_->prompts.emplace_back(system, user);
    }
    s_->wait_while_held();
    std::lock_guard lock(s_->mu);
    if (s_->error) throw text_enhance::EnhanceError(*s_->error);
    return s_->answer;
  }

 private:
  std::string name_;
  std::shared_ptr<ProviderScript> s_;
};

class ScriptedLocal : public text_enhance::LocalEnhanceProvider {
 public:
  ScriptedLocal(std::string repo, std::shared_ptr<ProviderScript> s, std::shared_ptr<Journal> j)
      : repo_(std::move(repo)), s_(std::move(s)), j_(std::move(j)) {}
  std::string name() const override { return "local"; }
  bool available() override {
    if (s_->available_throws) throw std::runtime_error("runtime missing");
    return s_->available;
  }
  std::string generate(const std::string& system, const std::string& user) override {
    ++s_->generates;
    {
      std::lock_guard lock(s_->mu);
      s_->prompts.emplace_back(system, user);
    }
    s_->wait_while_held();
    s_->loaded = true;
    std::lock_guard lock(s_->mu);
    if (s_->error) throw text_enhance::EnhanceError(*s_->error);
    return s_->answer;
  }
  std::string model_repo() const override { return repo_; }
  bool is_cached() override {
    if (s_->cached_throws) throw std::runtime_error("cache unreadable");
    return s_->cached;
  }
  void download() override {}
  double download_total_mb() override { return 0.0; }
  void prepare() override {
    {
      std::lock_guard lock(s_->mu);
      s_->prepare_threads.push_back(util::current_thread_name());
    }
    ++s_->prepares;
    s_->wait_while_held();
    std::lock_guard lock(s_->mu);
    if (s_->prepare_error) throw text_enhance::EnhanceError(*s_->prepare_error);
    s_->loaded = true;
    s_->cached = true;
  }
  bool is_loaded() override { return s_->loaded; }
  void unload() override {
    // Counted once the thread is on record: a test that waits for the count then reads it.
    {
      std::lock_guard lock(s_->mu);
      s_->unload_threads.push_back(util::current_thread_name());
    }
    ++s_->unloads;
    j_->add("unload " + repo_);
    s_->loaded = false;
    std::lock_guard lock(s_->mu);
    if (s_->unload_error) throw std::runtime_error(*s_->unload_error);
  }

 private:
  std::string repo_;
  std::shared_ptr<ProviderScript> s_;
  std::shared_ptr<Journal> j_;
};

// A window system whose focused window is a real reference that can be brought back.
class TargetWindowSystem : public test::FakeWindowSystem {
 public:
  TargetWindowSystem() { refocus_possible = true; }
  winsys::TargetRef foreground_ref() override {
    if (foreground_throws) throw std::runtime_error("no display");
    return foreground;
  }
  winsys::TargetRef foreground = std::int64_t{0x2a};
  bool foreground_throws = false;
};

class EnhanceTest : public ButtonTest {
 protected:
  void SetUp() override {
    ButtonTest::SetUp();
    winsys::detail::install(target_ws_);
  }

  // A button whose providers are scripted: every build is recorded in `built` (and the
  // journal) and handed to `on_build` first; unknown kinds build nothing, as the real builder.
  RecordingButton& make_enhancing(ButtonOptions o = {}, bool timers = false) {
    o.build_enhancer = [this](const util::Json* cfg, const std::optional<std::string>& ref,
                              const std::optional<std::string>& model) -> std::unique_ptr<text_enhance::EnhanceProvider> {
      const std::string kind = ref.value_or("off");
      if (kind != "local" && kind != "openai" && kind != "claude" && kind != "ollama") return nullptr;
      auto s = std::make_shared<ProviderScript>();
      s->ref = kind;
      s->model = model.value_or("");
      if (cfg && cfg->is_object() && cfg->contains(kind) && (*cfg)[kind].is_object())
        s->api_key = util::string_or_empty((*cfg)[kind].value("api_key", util::Json("")));
      journal_->add("build " + kind + (s->model.empty() ? "" : " " + s->model));
      if (on_build) on_build(*s);
      built.push_back(s);
      if (kind == "local") return std::make_unique<ScriptedLocal>(s->model, s, journal_);
      return std::make_unique<ScriptedOnline>(kind, s);
    };
    return make(std::move(o), false, timers);
  }

  // The button state settles back to ready (a run's result came back).
  static bool settles(FloatingButton& b, int ms = 5000) {
    return QTest::qWaitFor([&] { return b._state == "ready"; }, ms);
  }

  std::vector<std::shared_ptr<ProviderScript>> built;
  std::function<void(ProviderScript&)> on_build;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<TargetWindowSystem> target_ws_ = std::make_shared<TargetWindowSystem>();
};

}  // namespace vv::app::testing_support
