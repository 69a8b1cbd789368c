#pragma once
// Standard-library text (UTF-8) as Qt's, for the many files that hand strings to widgets.
#include <QString>

#include <string_view>

namespace vv::ui {

inline QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace vv::ui
