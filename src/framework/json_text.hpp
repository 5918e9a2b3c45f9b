#pragma once
// JSON text as a page's script writes it. JSON.stringify writes half of a UTF-16 surrogate pair
// that stands alone (a lone surrogate, which a page's string may hold) as an escape such as
// "\ud800", and such an escape stands for no Unicode character: a JSON parser refuses the text.
#include <optional>
#include <string>
#include <string_view>

namespace fw {

// The text with each escape of a lone surrogate replaced by "\ufffd" (the replacement
// character); none when it holds no such escape. Escapes of whole pairs stay as they are.
std::optional<std::string> replace_lone_surrogates(std::string_view json_text);

}  // namespace fw
