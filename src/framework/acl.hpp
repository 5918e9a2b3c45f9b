#pragma once
// Access control for page calls: manifests of permissions, capabilities that grant them, the
// permission table that capabilities resolve to, and the admission check that every call passes.
//
// Command keys: an application command is called by its bare name ("fm_list"); a framework
// operation by "plugin:<area>|<operation>". The application's own manifest sits under
// kAppManifestKey; the framework's manifests sit under "core" and "core:<area>".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/invoke.hpp"
#include "framework/json.hpp"
#include "framework/url_pattern.hpp"

namespace fw {

inline constexpr std::string_view kAppManifestKey = "__app-acl__";
inline constexpr std::string_view kFrameworkKeyPrefix = "plugin:";

// ---- Manifests ------------------------------------------------------------------------------

struct Permission {
  std::string identifier;
  std::optional<std::uint64_t> version;  // never 0 when present
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<Json>> scope_allowed;
  std::optional<std::vector<Json>> scope_denied;
  std::optional<std::vector<std::string>> platforms;
};

// Members name permissions or sets of the same manifest ("allow-close"), or of another manifest
// as "<manifest key>:<identifier>" ("core:window:default").
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct Manifest {
  std::optional<PermissionSet> default_permission;  // reachable as the identifier "default"
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> permission_sets;
  std::optional<Json> global_scope_schema;
};

using ManifestMap = std::map<std::string, Manifest, std::less<>>;

// The command key that a page calls for a command named in the manifest under manifest_key.
std::string command_key(std::string_view manifest_key, std::string_view command);

// ---- Resolved entries and the table ---------------------------------------------------------

// The origins an entry covers: the local-page origin, or remote URLs that a pattern matches.
class ExecutionContext {
 public:
  static ExecutionContext local() { return ExecutionContext(std::nullopt); }
  static ExecutionContext remote(std::string_view url_pattern) { return ExecutionContext(UrlPattern(url_pattern)); }

  bool is_local() const { return !remote_; }
  const UrlPattern* remote_pattern() const { return remote_ ? &*remote_ : nullptr; }
  bool matches(const Origin& origin) const;

 private:
  explicit ExecutionContext(std::optional<UrlPattern> remote) : remote_(std::move(remote)) {}
  std::optional<UrlPattern> remote_;
};

// One entry of the table. A refusal entry has the same form; only its context is consulted.
struct ResolvedEntry {
  std::optional<std::uint64_t> scope;  // a scope id handed to the command; no entry here has one
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  ExecutionContext context;
};

using EntryMap = std::map<std::string, std::vector<ResolvedEntry>, std::less<>>;

struct PermissionTable {
  EntryMap allowed;
  EntryMap denied;
  // Set when the application has a manifest of its own: its commands then go through the check
  // like framework operations. Unset, application commands are admitted without one.
  bool app_commands_checked = true;
};

// ---- Admission ------------------------------------------------------------------------------

struct Admission {
  bool admitted = false;
  std::vector<const ResolvedEntry*> entries;  // the admitting entries, in table order
  explicit operator bool() const { return admitted; }
};

// Refusal entries first (any whose context matches refuses), then the admitted entries: an entry
// admits when its context matches the origin and one of its web-view globs matches the web view's
// label or one of its window globs matches the window's label.
Admission admit(const PermissionTable& table, std::string_view key, const CallSite& site);

// ---- Capabilities ---------------------------------------------------------------------------

// What a capability names: the windows and web views it covers, its origins (local pages and
// remote URL patterns) and the permissions it grants. A permission reference without a colon is
// an identifier of the application's manifest; otherwise the text after the last colon is an
// identifier (a permission, a set, or "default") of the manifest named before it.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

// Resolves capabilities into a table. For every command a granted permission allows (or
// denies), each capability adds one entry per context, the local context first, then its remote
// patterns in order; lists keep the order of capabilities and grants. Throws std::invalid_argument
// for a reference that names no manifest, permission or set, and PatternError for a bad pattern.
PermissionTable resolve_capabilities(const ManifestMap& manifests, std::span<const Capability> capabilities);

// ---- Authority ------------------------------------------------------------------------------

// Holds the manifests and the table behind one lock; the table never changes after construction.
class Authority {
 public:
  Authority(ManifestMap manifests, PermissionTable table);
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  // The admitting entries point into the table, which lives as long as the authority.
  Admission check(std::string_view key, const CallSite& site) const;

  const ManifestMap& manifests() const { return manifests_; }
  const PermissionTable& table() const { return table_; }

 private:
  mutable std::mutex mutex_;
  ManifestMap manifests_;
  PermissionTable table_;
};

// The hook that the command channel calls for every call; it keeps the authority alive.
AdmissionHook admission_hook(std::shared_ptr<const Authority> authority);

}  // namespace fw
