#pragma once
// The two capabilities that decide which page may call what, and the permission table and
// access-control authority made from them.
//   local-pages: the program's own pages in its four windows, local-page origin only.
//   portal:      the portal page and portal pages in web tabs, in window "main".
#include <memory>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "framework/acl.hpp"

namespace kova {

// The two capabilities, for the given portal host name (no scheme, no slash).
std::vector<fw::Capability> capabilities(std::string_view portal_domain = build::kPortalDomain);

// The table the capabilities resolve to against the manifest map.
fw::PermissionTable build_permission_table(const fw::ManifestMap& manifests,
                                           std::string_view portal_domain = build::kPortalDomain);

// The manifest map and its table, ready for the command channel's admission hook.
std::shared_ptr<fw::Authority> build_authority(std::string_view portal_domain = build::kPortalDomain);

}  // namespace kova
