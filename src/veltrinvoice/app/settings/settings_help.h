#pragma once
// The rich texts of the "How it works" explainers. Their links name page titles, which the
// window's link handling turns into a page switch.
#include <QString>

namespace vv::app {

QString _help_html_enhancement();
QString _help_html_cleanup();
QString _help_html_vocabulary();
QString _help_html_profiles();

}  // namespace vv::app
