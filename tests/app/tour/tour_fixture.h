#pragma once
// A scripted host for the first-run tour: what it answers is set by the test, what the tour
// asks of it is recorded, and any call can be made to throw.
#include <QPoint>
#include <QSize>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "veltrinvoice/app/tour/onboarding.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::app::testing_support {

struct TourHostState {
  util::Json block = util::Json::object();  // the stored onboarding block
  std::string hotkey = "Ctrl+Shift+Space";
  std::string veltrin_hotkey;
  std::string insert_mode = "smart";
  util::Json model = {{"state", "ready"}, {"name", "Parakeet"}, {"size", "~0.6 GB"}};
  QPoint pos{100, 100};
  std::set<std::string> failing;  // names of the calls that throw
  // Recorded.
  std::vector<util::Json> saved;
  std::vector<std::optional<std::string>> pages;
  int finished = 0;
  std::vector<QSize> pos_sizes;
  std::function<void()> on_finished;  // what the host does when told (the button forgets the run)
};

class FakeTourHost : public onboarding::OnboardingHost {
 public:
  explicit FakeTourHost(std::shared_ptr<TourHostState> s) : s_(std::move(s)) {}
  QPoint card_pos(const QSize& size) override {
    fail("card_pos");
    s_->pos_sizes.push_back(size);
    return s_->pos;
  }
  void open_settings(const std::optional<std::string>& page) override {
    fail("open_settings");
    s_->pages.push_back(page);
  }
  util::Json onboarding_config() override {
    fail("onboarding_config");
    return s_->block;
  }
  void save_onboarding(const util::Json& block) override {
    fail("save_onboarding");
    s_->saved.push_back(block);
    s_->block = block;
  }
  std::string hotkey_display() override {
    fail("hotkey_display");
    return s_->hotkey;
  }
  std::string veltrin_hotkey_display() override {
    fail("veltrin_hotkey_display");
    return s_->veltrin_hotkey;
  }
  std::string insert_mode() override {
    fail("insert_mode");
    return s_->insert_mode;
  }
  util::Json model_status() override {
    fail("model_status");
    return s_->model;
  }
  void tour_finished() override {
    fail("tour_finished");
    ++s_->finished;
    if (s_->on_finished) s_->on_finished();
  }

 private:
  void fail(const std::string& name) {
    if (s_->failing.count(name)) throw std::runtime_error(name + " broke");
  }
  std::shared_ptr<TourHostState> s_;
};

// A started run on a fresh install (five cards, the card shown), owned by `parent`.
inline onboarding::OnboardingController* running_tour(QObject* parent,
                                                      std::shared_ptr<TourHostState> s = std::make_shared<TourHostState>()) {
  auto* c = new onboarding::OnboardingController(std::make_unique<FakeTourHost>(std::move(s)), false, parent);
  c->start();
  return c;
}

}  // namespace vv::app::testing_support
