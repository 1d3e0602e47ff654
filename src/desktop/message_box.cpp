/*
 * Shows a blocking SDL message box without a parent window, copying the title because SDL needs a
 * zero-terminated string.
 */
#include "src/desktop/message_box.h"

#include <SDL_messagebox.h>

namespace corvanta {

void show_message_box(MessageKind kind, std::string_view title, const std::string& text) {
  const Uint32 flags = kind == MessageKind::Error ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_INFORMATION;
  (void)SDL_ShowSimpleMessageBox(flags, std::string(title).c_str(), text.c_str(), nullptr);
}

}  // namespace corvanta
