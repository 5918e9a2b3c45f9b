/*
 * Turns capabilities into a permission table and checks page calls against it.
 * resolve_capabilities expands each capability's permission references through expand, which
 * follows sets across manifests, and files one entry per context under the command key of every
 * allowed or denied command. admit consults that table for each call: refusals by origin alone,
 * then allowed entries by origin and window or web-view label. Authority holds the table behind a
 * mutex, and admission_hook wraps it into the channel's per-call predicate.
 */
#include "framework/acl.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace fw {
namespace {

constexpr std::string_view kCoreAreaPrefix = "core:";
constexpr std::string_view kDefaultSet = "default";
// Depth 0 is a capability's own reference, so nine levels resolve; a set that names itself,
// directly or through others, also ends here with the nesting error.
constexpr int kMaxSetDepth = 8;

// manifest_key views a key stored in the ManifestMap and permission points into it, so both are
// valid only while that map lives.
struct Granted {
  std::string_view manifest_key;
  const Permission* permission;
};

[[noreturn]] void unknown_reference(std::string_view reference, std::string_view why) {
  throw std::invalid_argument("permission `" + std::string(reference) + "` cannot be resolved: " + std::string(why));
}

// Expands a permission reference into the permissions it stands for (a set into its members).
void expand(const ManifestMap& manifests, std::string_view home, std::string_view reference, int depth,
            std::vector<Granted>& out) {
  if (depth > kMaxSetDepth) unknown_reference(reference, "permission sets nest too deeply");
  // The last colon splits the reference: "core:window:default" looks up manifest "core:window" for
  // identifier "default"; "allow-close" is looked up in home.
  auto colon = reference.rfind(':');
  std::string_view manifest_key = colon == std::string_view::npos ? home : reference.substr(0, colon);
  std::string_view identifier = colon == std::string_view::npos ? reference : reference.substr(colon + 1);

  auto manifest = manifests.find(manifest_key);
  if (manifest == manifests.end()) unknown_reference(reference, "no manifest `" + std::string(manifest_key) + "`");
  const Manifest& m = manifest->second;
  // key is the map's own string, not a slice of the reference, so Granted can keep a view of it;
  // it is also home for the set's members, so bare member names resolve in the set's manifest.
  const std::string& key = manifest->first;

  // A permission wins over a set of the same identifier; "default" is tried as a named set before
  // default_permission.
  if (auto p = m.permissions.find(identifier); p != m.permissions.end()) {
    out.push_back({key, &p->second});
    return;
  }
  const PermissionSet* set = nullptr;
  if (auto s = m.permission_sets.find(identifier); s != m.permission_sets.end())
    set = &s->second;
  else if (identifier == kDefaultSet && m.default_permission)
    set = &*m.default_permission;
  if (!set) unknown_reference(reference, "no permission or set of that name");
  for (const auto& member : set->permissions) expand(manifests, key, member, depth + 1, out);
}

std::vector<Glob> compile_globs(const std::vector<std::string>& patterns) {
  std::vector<Glob> globs;
  globs.reserve(patterns.size());
  for (const auto& p : patterns) globs.emplace_back(p);
  return globs;
}

// One entry per context of the capability: the local context first, then each remote pattern.
void add_entries(const Capability& cap, std::vector<ResolvedEntry>& list) {
  // Globs are compiled anew for each entry; a capability with local unset and no remote URLs adds
  // nothing.
  auto entry = [&](ExecutionContext context) {
    list.push_back(
        ResolvedEntry{std::nullopt, compile_globs(cap.windows), compile_globs(cap.webviews), std::move(context)});
  };
  if (cap.local) entry(ExecutionContext::local());
  for (const auto& url : cap.remote_urls) entry(ExecutionContext::remote(url));
}

bool any_matches(const std::vector<Glob>& globs, std::string_view label) {
  return std::any_of(globs.begin(), globs.end(), [&](const Glob& g) { return g.matches(label); });
}

bool entry_admits(const ResolvedEntry& entry, const CallSite& site) {
  if (!entry.context.matches(site.origin)) return false;
  // Either label matching is enough once the origin matches.
  return any_matches(entry.webviews, site.webview) || any_matches(entry.windows, site.window);
}

bool is_framework_key(std::string_view key) { return key.starts_with(kFrameworkKeyPrefix); }

}  // namespace

std::string command_key(std::string_view manifest_key, std::string_view command) {
  // For example, "core:window" with "close" gives "plugin:window|close"; "core" lacks the "core:"
  // prefix and gives "plugin:core|close".
  if (manifest_key == kAppManifestKey) return std::string(command);
  std::string_view area =
      manifest_key.starts_with(kCoreAreaPrefix) ? manifest_key.substr(kCoreAreaPrefix.size()) : manifest_key;
  return std::string(kFrameworkKeyPrefix) + std::string(area) + "|" + std::string(command);
}

bool ExecutionContext::matches(const Origin& origin) const {
  // A local context admits only local origins, a remote one only non-local origins whose URL its
  // pattern matches.
  if (!remote_) return origin.local;
  return !origin.local && remote_->matches(origin.url);
}

Admission admit(const PermissionTable& table, std::string_view key, const CallSite& site) {
  // Only bare application keys can pass unchecked, and then with no entries; "plugin:" keys are
  // always checked.
  if (!table.app_commands_checked && !is_framework_key(key)) return Admission{true, {}};
  // A refusal whose context matches wins regardless of labels and of any allowed entries.
  if (auto denied = table.denied.find(key); denied != table.denied.end()) {
    for (const auto& entry : denied->second)
      if (entry.context.matches(site.origin)) return {};
  }
  auto allowed = table.allowed.find(key);
  if (allowed == table.allowed.end()) return {};
  Admission result;
  for (const auto& entry : allowed->second)
    if (entry_admits(entry, site)) result.entries.push_back(&entry);
  result.admitted = !result.entries.empty();
  return result;
}

PermissionTable resolve_capabilities(const ManifestMap& manifests, std::span<const Capability> capabilities) {
  PermissionTable table;
  for (const auto& cap : capabilities) {
    std::vector<Granted> granted;
    // Each reference starts at depth 0 with the application's manifest as home.
    for (const auto& reference : cap.permissions) expand(manifests, kAppManifestKey, reference, 0, granted);
    for (const auto& [manifest_key, permission] : granted) {
      for (const auto& command : permission->commands_allowed)
        add_entries(cap, table.allowed[command_key(manifest_key, command)]);
      for (const auto& command : permission->commands_denied)
        add_entries(cap, table.denied[command_key(manifest_key, command)]);
    }
  }
  return table;
}

Authority::Authority(ManifestMap manifests, PermissionTable table)
    : manifests_(std::move(manifests)), table_(std::move(table)) {}

Admission Authority::check(std::string_view key, const CallSite& site) const {
  std::lock_guard lock(mutex_);
  return admit(table_, key, site);
}

AdmissionHook admission_hook(std::shared_ptr<const Authority> authority) {
  // The lambda owns a shared_ptr copy, so the authority lives as long as the hook; only the
  // admitted flag reaches the channel.
  return [authority = std::move(authority)](std::string_view key, const CallSite& site) {
    return authority->check(key, site).admitted;
  };
}

}  // namespace fw
