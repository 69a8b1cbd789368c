#pragma once
// The narrow view the floating button has of a neighbour that lives outside it: the capture
// tool. A small interface with a do-nothing default, so the button runs whole while the
// neighbour is absent and takes the real one without change.
#include <string>

namespace vv::app {

// What the button reads of the capture tool (and hands it while it records a voice note).
class CaptureView {
 public:
  virtual ~CaptureView() = default;
  virtual bool active() const { return false; }
  // "idle", "selecting" or "processing".
  virtual std::string state() const { return "idle"; }
  virtual bool with_voice() const { return false; }
  virtual void push_mic_level(double) {}
  // The spoken note of a capture with voice; the capture delivers it with its image.
  virtual void on_transcription(const std::string&) {}
  // Esc: ends the capture in progress; with voice the coming transcript is thrown away.
  virtual void cancel() {}
  // A capture shortcut or click: starts a capture when none is active, finishes one that is
  // selecting, and does nothing while one is processing.
  virtual void toggle(bool /*with_voice*/) {}
};

}  // namespace vv::app
