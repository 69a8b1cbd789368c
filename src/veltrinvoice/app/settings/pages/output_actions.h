#pragma once
// The Output actions page's own state: its action cards and routing,
// held by the settings window for its life.
#include <QPointer>
#include <QVBoxLayout>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QPushButton;

namespace vv::app::settings_pages {

struct OutputActionsPage {
  QPointer<QVBoxLayout> cards;    // the column of action cards (or the recipes)
  QPointer<QVBoxLayout> routing;  // the column of routing cards (or its hint)
  QPushButton* add_btn = nullptr;
  // The open action card; one expansion function per card, made anew with the cards.
  std::optional<std::string> expanded_id;
  std::vector<std::function<void()>> expand_appliers;
  // The open routing card ("" for Default).
  std::optional<std::string> route_expanded_id;
  std::vector<std::function<void()>> route_expand_appliers;
};

}  // namespace vv::app::settings_pages
