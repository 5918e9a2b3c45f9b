#include "context/capabilities.hpp"

#include <string>

#include "context/commands.hpp"
#include "context/manifest.hpp"

namespace kova {
namespace {

// The framework's window operations that the program's pages use beyond the window area's
// default set (close, minimize, dragging, maximizing) and three the default set already holds.
constexpr std::string_view kLocalWindowGrants[] = {
    "core:window:allow-close",
    "core:window:allow-minimize",
    "core:window:allow-start-dragging",
    "core:window:allow-toggle-maximize",
    "core:window:allow-internal-toggle-maximize",
    "core:window:allow-is-maximized",
    "core:window:allow-is-visible",
};

fw::Capability local_pages() {
  fw::Capability cap;
  cap.identifier = "local-pages";
  cap.windows = {"main", "music", "picker", "shot"};
  cap.webviews = {"main", "music", "picker", "shot", "tabs", "term-*"};
  cap.local = true;
  for (const auto& c : commands())
    if (granted_to_local_pages(c)) cap.permissions.push_back(allow_identifier(c.name));
  cap.permissions.emplace_back("core:default");
  for (auto grant : kLocalWindowGrants) cap.permissions.emplace_back(grant);
  return cap;
}

// The setup page: the local page that web view "main" shows. Named by its web view alone: a window
// named here would admit every web view in it (the tab strip, the terminals).
fw::Capability setup_page() {
  fw::Capability cap;
  cap.identifier = "setup-page";
  cap.webviews = {"main"};
  cap.local = true;
  for (const auto& c : commands())
    if (granted_to_setup_page(c)) cap.permissions.push_back(allow_identifier(c.name));
  return cap;
}

fw::Capability portal(std::string_view portal_domain) {
  fw::Capability cap;
  cap.identifier = "portal";
  cap.windows = {"main"};
  cap.local = true;
  std::string origin = "https://" + std::string(portal_domain);
  cap.remote_urls = {origin, origin + "/*"};
  for (const auto& c : commands())
    if (granted_to_portal(c)) cap.permissions.push_back(allow_identifier(c.name));
  return cap;
}

}  // namespace

std::vector<fw::Capability> capabilities(std::string_view portal_domain) {
  return {local_pages(), setup_page(), portal(portal_domain)};
}

fw::PermissionTable build_permission_table(const fw::ManifestMap& manifests, std::string_view portal_domain) {
  return fw::resolve_capabilities(manifests, capabilities(portal_domain));
}

std::shared_ptr<fw::Authority> build_authority(std::string_view portal_domain) {
  fw::ManifestMap manifests = build_manifest_map();
  fw::PermissionTable table = build_permission_table(manifests, portal_domain);
  return std::make_shared<fw::Authority>(std::move(manifests), std::move(table));
}

}  // namespace kova
