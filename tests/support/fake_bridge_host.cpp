/*
 * Builds a BridgeHost whose operations share one path: take hold of the fake, record the call,
 * throw if the script says so, then (activity aside) answer from the public script fields. The
 * begin operations answer with a ticket, resolved at once or kept in pending_ for the test. The
 * mutex guards the call log and the pending tickets, not the script fields; the lock taken in
 * record() is what makes a test's earlier changes visible to the thread running an operation.
 */
#include "support/fake_bridge_host.h"

#include <QBuffer>
#include <QImage>

#include <stdexcept>

namespace vv::test {

using util::Json;
using mcp_bridge::CaptureTicket;

void FakeBridgeHost::record(Json call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

void FakeBridgeHost::maybe_throw(const std::string& op) const {
  if (throwing.count(op)) throw std::runtime_error("host trouble");
}

// An answer that is not null gives a ticket resolved before the caller sees it, and it does not
// enter pending_. A null answer files the ticket there before returning it; nothing here takes it
// out again, so it stays listed after the test resolves it and after clear_calls().
std::shared_ptr<CaptureTicket> FakeBridgeHost::ticket(const Json& answer, bool progress) {
  auto t = std::make_shared<CaptureTicket>(progress);
  if (!answer.is_null()) {
    t->resolve(answer);
    return t;
  }
  std::lock_guard lock(mu_);
  pending_.push_back(t);
  return t;
}

// The empty critical section is the whole effect: its unlock happens before the next lock of mu_,
// which record() takes before an operation reads its answer, so that thread sees the fields
// written before this call.
void FakeBridgeHost::publish_script() const { std::lock_guard lock(mu_); }

std::vector<Json> FakeBridgeHost::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeBridgeHost::ops() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) out.push_back(c["op"].get<std::string>());
  return out;
}

void FakeBridgeHost::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::vector<std::shared_ptr<CaptureTicket>> FakeBridgeHost::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

std::shared_ptr<const mcp_bridge::BridgeHost> FakeBridgeHost::host() {
  auto h = std::make_shared<mcp_bridge::BridgeHost>();
  // Weak, so a host kept by the bridge does not keep the fake alive; an operation called after the
  // fake has gone throws. The fake must be owned by a shared_ptr before host() is called, or the
  // operations throw this way from the start.
  std::weak_ptr<FakeBridgeHost> weak = weak_from_this();
  auto self = [weak] {
    auto s = weak.lock();
    if (!s) throw std::runtime_error("the fake host is gone");
    return s;
  };
  // The missing set is read once, while host() runs: an operation named in it stays unset in this
  // host, and a later change needs a new host(). The throwing set is looked up on each call
  // instead.
  auto offered = [this](const char* op) { return missing.count(op) == 0; };
  if (offered("get_last_capture"))
    h->get_last_capture = [self] {
      auto s = self();
      s->record(Json{{"op", "get_last_capture"}});
      // Recorded first, so a call told to throw still shows up in calls().
      s->maybe_throw("get_last_capture");
      return s->last_capture;
    };
  if (offered("list_history"))
    h->list_history = [self](int limit, const std::string& query, const Json& kind, bool images) {
      auto s = self();
      s->record(Json{{"op", "list_history"}, {"limit", limit}, {"query", query}, {"kind", kind}, {"include_images", images}});
      s->maybe_throw("list_history");
      return s->history;
    };
  if (offered("list_windows"))
    h->list_windows = [self] {
      auto s = self();
      s->record(Json{{"op", "list_windows"}});
      s->maybe_throw("list_windows");
      return s->windows;
    };
  if (offered("begin_capture"))
    h->begin_capture = [self](bool voice, const std::string& client, const Json& scope) {
      auto s = self();
      s->record(Json{{"op", "begin_capture"}, {"with_voice", voice}, {"client", client}, {"auto_scope", scope}});
      s->maybe_throw("begin_capture");
      return s->ticket(s->capture_answer, false);
    };
  if (offered("begin_ask"))
    h->begin_ask = [self](const std::string& question, const std::string& client) {
      auto s = self();
      s->record(Json{{"op", "begin_ask"}, {"question", question}, {"client", client}});
      s->maybe_throw("begin_ask");
      return s->ticket(s->ask_answer, false);
    };
  if (offered("begin_scroll_capture"))
    h->begin_scroll_capture = [self](const Json& spec, const std::string& client) {
      auto s = self();
      s->record(Json{{"op", "begin_scroll_capture"}, {"spec", spec}, {"client", client}});
      s->maybe_throw("begin_scroll_capture");
      return s->ticket(s->scroll_answer, s->scroll_progress);
    };
  if (offered("annotate_capture"))
    h->annotate_capture = [self](const Json& spec, const std::string& client) {
      auto s = self();
      s->record(Json{{"op", "annotate_capture"}, {"spec", spec}, {"client", client}});
      s->maybe_throw("annotate_capture");
      return s->annotate_answer;
    };
  if (offered("show_capture"))
    h->show_capture = [self](const std::string& path, const std::string& client) {
      auto s = self();
      s->record(Json{{"op", "show_capture"}, {"path", path}, {"client", client}});
      s->maybe_throw("show_capture");
      return s->show_answer;
    };
  if (offered("focus_window"))
    h->focus_window = [self](const std::string& query, const std::string& client) {
      auto s = self();
      s->record(Json{{"op", "focus_window"}, {"query", query}, {"client", client}});
      s->maybe_throw("focus_window");
      return s->focus_answer;
    };
  if (offered("activity"))
    h->activity = [self](const std::string& client, const std::string& tool) {
      auto s = self();
      s->record(Json{{"op", "activity"}, {"client", client}, {"tool", tool}});
      s->maybe_throw("activity");
    };
  return h;
}

Json::binary_t png_bytes(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(qRgb(40, 90, 160));
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return Json::binary_t(std::vector<std::uint8_t>(data.begin(), data.end()));
}

}  // namespace vv::test
