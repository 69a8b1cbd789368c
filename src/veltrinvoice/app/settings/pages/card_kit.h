#pragma once
// What the pages built from cards share: the hint label, in-page links, running a registry of
// refreshers, emptying a card column safely and the fold chevron.
#include <QPixmap>
#include <QString>
#include <functional>
#include <vector>

class QLabel;
class QVBoxLayout;
class QWidget;

namespace vv::app::settings_pages {

// A rich-text, word-wrapping hint (`detail::Hint`, object name "hint").
QLabel* make_hint(const QString& text, QWidget* parent = nullptr);
// An in-page link to the page titled `page`; both texts escaped.
QString link(const QString& page, const QString& text);
// Runs every function of a registry; one that throws is skipped (and logged as a failed
// `what`) and the rest still run. Runs a copy, so a function that rebuilds the registry does
// not pull the list from under the loop.
void run_all(const std::vector<std::function<void()>>& registry, const char* what);
// Takes every widget out of a card column. The widgets are deleted later, never inside the
// handler that asked for the rebuild (a card's own Remove button): their signals are blocked
// at once, so nothing they still emit reaches a record or a registry.
void clear_column(QVBoxLayout* column);
// The card's fold chevron: pointing down when open, right when closed.
QPixmap chevron_pixmap(bool open);

}  // namespace vv::app::settings_pages
