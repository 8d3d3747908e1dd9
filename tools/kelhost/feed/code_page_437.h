// The driver's banner is code page 437 text (box-drawing characters); terminals want UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kelhost {

std::string Cp437ToUtf8(std::string_view text);

} // namespace kelhost
