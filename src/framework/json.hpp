#pragma once
// The JSON value used everywhere. nlohmann::json keeps object keys in a std::map, so every
// object the program builds is written with its keys in byte order, and 64-bit integers stay exact.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace fw {
using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
}  // namespace fw
