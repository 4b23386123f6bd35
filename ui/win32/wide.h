// UTF-8 inside, UTF-16 at the system's edge: conversions for the windows' W calls.
#pragma once

#include <string>
#include <string_view>

namespace brimvale::ui {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

}  // namespace brimvale::ui
