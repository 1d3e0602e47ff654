// A modal message box for the launcher's reports, outside any window of ours.
#pragma once

#include <string>
#include <string_view>

namespace corvanta {

enum class MessageKind { Error, Information };

// Shows `text` in a box titled `title` and waits until it is closed. Where no
// box can be shown (no display) it returns at once: the caller has already
// written the text elsewhere.
void show_message_box(MessageKind kind, std::string_view title, const std::string& text);

}  // namespace corvanta
