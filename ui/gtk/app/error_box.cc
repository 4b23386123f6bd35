#include "ui/gtk/app/error_box.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace brimvale::ui {

void ShowErrorBox(GtkWindow* owner, const char* format, ...) {
  constexpr size_t kMaxCharacters = 4095;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (size > 0) {
    std::vector<char> buffer(static_cast<size_t>(size) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    text =
        std::string(Utf8Prefix(std::string_view(buffer.data(), static_cast<size_t>(size)), kMaxCharacters));
  }
  va_end(again);

  GtkWidget* box =
      gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  // A long text without spaces still wraps instead of widening the box past the screen.
  g_autoptr(GList) parts =
      gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))));
  for (GList* part = parts; part != nullptr; part = part->next) {
    if (GTK_IS_LABEL(part->data)) gtk_label_set_line_wrap_mode(GTK_LABEL(part->data), PANGO_WRAP_WORD_CHAR);
  }
  gtk_window_set_position(GTK_WINDOW(box), owner ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace brimvale::ui
