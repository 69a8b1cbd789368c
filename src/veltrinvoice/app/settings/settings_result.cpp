// The result map of Save, built from the pages' controls and the working copies.
#include "veltrinvoice/app/settings/settings_dialog.h"

namespace vv::app {

// Each page adds its keys here as it lands; an empty map keeps every running value.
util::Json SettingsDialog::result_config() { return util::Json::object(); }

}  // namespace vv::app
