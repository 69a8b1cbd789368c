// The button's delivery of a text together with a captured image: the capture delivery with
// the user's capture settings, its outcome in the log, and a toast only when the user has
// something left to paste.
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/veltrin/deliver.h"

namespace vv::app {

std::string FloatingButton::_deliver_combo(const std::string& text, const std::string& image_path,
                                           const winsys::TargetRef& target) {
  const auto s = settings();
  veltrin::DeliverOptions o;
  o.mode = s->VELTRIN_DELIVERY;
  o.auto_paste_image = s->VELTRIN_AUTO_PASTE;
  o.auto_insert = s->INSERT_MODE != "clipboard";
  const veltrin::DeliveryResult r = veltrin::deliver(text, image_path, target, o);
  log("combo delivery: " + r.to_json().dump());
  const std::string status = veltrin::status_text(r);
  if (r.blocked_elevated)
    _elevated_toast();
  else if (r.needs_manual_paste)
    _toast(QString::fromStdString(status), 6500);
  return status;
}

}  // namespace vv::app
