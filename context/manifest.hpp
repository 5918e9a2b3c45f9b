#pragma once
// The manifest map: the program's permission manifest ("__app-acl__", an "allow-" and a "deny-"
// permission per command) beside the framework's own manifests ("core" and "core:<area>").
#include <span>
#include <string>
#include <string_view>

#include "framework/acl.hpp"

namespace kova {

// One area of the framework: its manifest key ("core:window"), the operations its "default" set
// allows and its other operations. Operation names are written with underscores.
struct FrameworkArea {
  std::string_view manifest_key;
  std::span<const std::string_view> default_operations;
  std::span<const std::string_view> other_operations;
};

// The nine areas, in byte order of their keys.
std::span<const FrameworkArea> framework_areas();

// "allow-" or "deny-" followed by the name with its underscores turned into hyphens.
std::string allow_identifier(std::string_view name);
std::string deny_identifier(std::string_view name);

// The program's manifest alone: 182 permissions, no sets, no default.
fw::Manifest app_manifest();

// The whole map: "__app-acl__", "core", then "core:app" to "core:window".
fw::ManifestMap build_manifest_map();

}  // namespace kova
