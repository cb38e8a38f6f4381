#pragma once
// Error texts as a person reads them. The session threads publish the technical
// text (an address with an HTTP status and the control plane's reason, or the HTTP
// client's English description); the panel shows a short Ukrainian sentence and
// keeps the technical text for a tooltip.
#include <string>
#include <string_view>

namespace vx::app::ui {

struct ReadableError {
  std::string text;    // what the panel shows
  std::string detail;  // the technical text; empty when it says nothing more than text
  friend bool operator==(const ReadableError&, const ReadableError&) = default;
};

// Texts the program already writes in the user's words, and anything not
// recognised, come back as they are, without a detail.
ReadableError readable_error(std::string_view technical);

// An error label that shows the readable text, wrapped at the panel's edge, and the
// technical detail while the pointer rests on it.
void readable_error_label(std::string_view technical);
// The same as a plain label, for the status line, which holds errors among its texts.
void readable_label(std::string_view technical);

}  // namespace vx::app::ui
