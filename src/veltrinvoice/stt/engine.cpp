/*
 * Supplies the base engine's refusal of streaming sessions and turns a caught exception into its
 * message.
 */
#include "veltrinvoice/stt/engine.h"

#include "veltrinvoice/stt/live_session.h"

namespace vv::stt {

TranscriptionEngine::TranscriptionEngine(std::string display_name) : display_name_(std::move(display_name)) {}

TranscriptionEngine::~TranscriptionEngine() = default;

std::unique_ptr<LiveSession> TranscriptionEngine::create_streaming_session(TextCallback, int, const std::string&) {
  throw EngineError("streaming is not offered by the " + engine_id() + " engine");
}

std::string describe_current_exception() {
  try {
    // Rethrows the exception in flight so the handlers below can sort it by type; with none in
    // flight this would end in std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace vv::stt
