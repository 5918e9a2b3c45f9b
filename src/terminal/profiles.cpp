/*
 * Builds the profile document that the terminal page reads: shell views, the default profile's id
 * and the colour schemes. read_terminal_profiles takes a snapshot of the process environment, and
 * terminal_profiles_for looks for a settings file in the local data folder. terminal_profiles_from
 * checks, cleans and parses that text. It turns each profile into a view in which the profile's
 * values win over the defaults', falls back to built-in shells when none survive, sorts by rank
 * and appends the ssh views. Lookups go through the Environment map passed down, not the live
 * process environment.
 */
#include "terminal/profiles.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <tuple>

#include "core/text.hpp"

extern char** environ;

namespace kova::wt {

namespace fs = std::filesystem;
using fw::Json;

namespace {

constexpr std::string_view kDefaultFontFace = "Cascadia Mono";
constexpr double kDefaultFontSize = 12;
constexpr std::string_view kDefaultScheme = "Campbell";
constexpr std::string_view kPosixShell = "/bin/sh";
// Ranks from profile_order: 0 login shell, 1 /bin/sh, 2 PowerShell, 3 anything else. A view with
// no unsigned order also sorts as 3, and ssh views get 4.
constexpr std::uint64_t kUnorderedKey = 3;
constexpr std::uint64_t kSshOrder = 4;

// The settings file's places, relative to the local data folder, in the order they are tried.
constexpr std::string_view kSettingsPlaces[] = {
    "Packages/Microsoft.WindowsTerminal_8wekyb3d8bbwe/LocalState/settings.json",
    "Packages/Microsoft.WindowsTerminalPreview_8wekyb3d8bbwe/LocalState/settings.json",
    "Microsoft/Windows Terminal/settings.json",
};

// ---- text helpers ----

std::string ascii_lower(std::string text) {
  // Only A to Z change; every other byte, including those of multi-byte UTF-8 sequences, is copied
  // unchanged.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

// ---- the system: passwd entry, PATH ----

std::optional<passwd> passwd_entry(std::vector<char>& buffer) {
  // The entry's strings point into the caller's buffer, which must outlive any use of them; an
  // entry needing more than 16384 bytes makes getpwuid_r fail, and that, like a missing entry,
  // answers nullopt.
  buffer.assign(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return entry;
}

std::optional<std::string> non_empty(const Environment& env, std::string_view name) {
  const auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// $HOME, else the passwd entry's home.
std::optional<std::string> home_of(const Environment& env) {
  if (auto home = non_empty(env, "HOME")) return home;
  std::vector<char> buffer;
  const auto entry = passwd_entry(buffer);
  if (entry && entry->pw_dir && *entry->pw_dir) return std::string(entry->pw_dir);
  return std::nullopt;
}

// $SHELL, else the passwd entry's shell, else /bin/sh.
std::string login_shell(const Environment& env) {
  if (auto shell = non_empty(env, "SHELL")) return *shell;
  std::vector<char> buffer;
  const auto entry = passwd_entry(buffer);
  if (entry && entry->pw_shell && *entry->pw_shell) return entry->pw_shell;
  return std::string(kPosixShell);
}

bool on_path(std::string_view program, const Environment& env) {
  const auto path = non_empty(env, "PATH");
  if (!path) return false;
  std::istringstream folders(*path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;  // the current folder is never searched
    const fs::path candidate = fs::path(folder) / program;
    std::error_code ec;
    // A candidate must be a regular file the process may execute; file system errors count as not
    // found. Example: PATH "/usr/bin::/bin" tries /usr/bin/pwsh, then /bin/pwsh.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

fs::path local_data_folder(const Environment& env) {
  if (auto local = non_empty(env, "LOCALAPPDATA")) return *local;
  // XDG_DATA_HOME counts only when absolute; with no home at all the last choice becomes
  // /.local/share.
  if (auto xdg = non_empty(env, "XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return *xdg;
  return fs::path(home_of(env).value_or("/")) / ".local" / "share";
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Read in binary so the bytes reach the UTF-8 check unchanged; an empty file answers an empty
  // text, a read error nullopt.
  if (in.bad()) return std::nullopt;
  return text;
}

// ---- comments and trailing commas ----

// From `at` on, skipping white space and comments: is the next character "]" or "}"?
bool closes_next(std::string_view text, std::size_t at) {
  // Lets strip_json_comments drop a trailing comma: for ",\n // last\n]" it skips the comment and
  // answers true. An unclosed comment, invalid UTF-8 or any other character answers false, so the
  // comma is kept.
  while (at < text.size()) {
    const char c = text[at];
    if (c == ']' || c == '}') return true;
    if (c == '/' && at + 1 < text.size() && text[at + 1] == '*') {
      const std::size_t end = text.find("*/", at + 2);
      if (end == std::string_view::npos) return false;
      at = end + 2;
    } else if (c == '/' && at + 1 < text.size() && text[at + 1] == '/') {
      at = text.find('\n', at + 2);
      if (at == std::string_view::npos) return false;
    } else {
      const kova::text::Scalar s = kova::text::decode_utf8(text, at);
      if (!s.valid || !kova::text::is_white_space(s.value)) return false;
      at += s.length;
    }
  }
  return false;
}

// ---- profile values ----

// The profile's value of key when it has the key, else the defaults' (by presence, any type).
const Json* either_value(const Json& profile, const Json& defaults, std::string_view key) {
  // Presence alone decides: a profile with "fontSize": "big" hides the defaults' 14, and set_font
  // then keeps 12 because the value is not a number.
  if (const auto it = profile.find(key); it != profile.end()) return &*it;
  if (!defaults.is_object()) return nullptr;
  if (const auto it = defaults.find(key); it != defaults.end()) return &*it;
  return nullptr;
}

std::optional<std::string> own_string(const Json& profile, std::string_view key) {
  const auto it = profile.find(key);
  // Only the profile's own value counts, so guid, name and source are never taken from the
  // defaults.
  if (it == profile.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> command_line(const Json& profile, const Json& defaults, const std::string& guid,
                                        const std::string& source, const Environment& env) {
  // Tried in order: a commandline from the profile or defaults with %NAME% expanded, the login
  // shell, /bin/sh, then pwsh only when it is on PATH; nullopt makes terminal_profile_view drop
  // the profile.
  if (auto line = profile_string(profile, defaults, "commandline")) return expand_env_vars(*line, env);
  if (guid == kLoginShellGuid) return login_shell(env);
  if (guid == kPosixShellGuid) return std::string(kPosixShell);
  if (source == kPwshSource && on_path("pwsh", env)) return "pwsh";
  return std::nullopt;
}

Json starting_directory(const Json& profile, const Json& defaults, const Environment& env) {
  if (auto dir = profile_string(profile, defaults, "startingDirectory")) return expand_env_vars(*dir, env);
  const auto home = home_of(env);
  // With no home, or one that is not valid UTF-8, the directory is null, so no invalid UTF-8
  // enters the document.
  if (!home || !kova::text::is_valid_utf8(*home)) return nullptr;
  return *home;
}

void set_font(Json& view, const Json& profile, const Json& defaults) {
  std::string face = profile_string(profile, defaults, "fontFace").value_or(std::string(kDefaultFontFace));
  double size = kDefaultFontSize;
  if (const Json* s = either_value(profile, defaults, "fontSize"); s && s->is_number()) size = s->get<double>();
  // The font object, taken whole from the profile or else the defaults, overrides the flat keys
  // field by field: a profile font {"size": 10} hides any font of the defaults, keeps the face
  // from fontFace and sets size 10.
  if (const Json* font = either_value(profile, defaults, "font"); font && font->is_object()) {
    if (const auto f = font->find("face"); f != font->end() && f->is_string()) face = f->get<std::string>();
    if (const auto s = font->find("size"); s != font->end() && s->is_number()) size = s->get<double>();
  }
  view["fontFace"] = face;
  view["fontSize"] = size;
}

std::string colour_scheme(const Json& profile, const Json& defaults) {
  const Json* scheme = either_value(profile, defaults, "colorScheme");
  if (scheme && scheme->is_string()) return scheme->get<std::string>();
  // An object scheme answers its "dark" name only; any other shape falls back to the default
  // scheme.
  if (scheme && scheme->is_object()) {
    if (const auto dark = scheme->find("dark"); dark != scheme->end() && dark->is_string())
      return dark->get<std::string>();
  }
  return std::string(kDefaultScheme);
}

std::uint64_t profile_order(const std::string& guid, const std::string& source, const std::string& line) {
  if (guid == kLoginShellGuid) return 0;
  if (guid == kPosixShellGuid) return 1;
  // The pwsh test ignores case: the command line "/opt/PWSH -nologo" ranks 2 even without the
  // PowerShell source.
  if (source == kPwshSource || ascii_lower(line).find("pwsh") != std::string::npos) return 2;
  return 3;
}

Json string_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// ---- the document ----

std::uint64_t sort_key(const Json& view) {
  const auto it = view.find("order");
  return it != view.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : kUnorderedKey;
}

// The built-in shells, offered when the settings give no profile.
std::vector<Json> builtin_views(const Environment& env) {
  const std::string shell = login_shell(env);
  std::string shell_name = fs::path(shell).filename().string();
  // A shell path ending in a slash has no file name, so the whole path becomes the name.
  if (shell_name.empty()) shell_name = shell;
  std::vector<Json> sources = {{{"guid", kLoginShellGuid}, {"name", shell_name}}};
  // /bin/sh is offered separately only when it isn't already the login shell; the PowerShell view
  // survives only when pwsh is on PATH, as command_line decides.
  if (shell != kPosixShell) sources.push_back({{"guid", kPosixShellGuid}, {"name", "sh"}});
  sources.push_back({{"guid", kPwshGuid}, {"name", "PowerShell"}, {"source", kPwshSource}});
  std::vector<Json> views;
  for (const Json& source : sources)
    if (auto view = terminal_profile_view(source, Json::object(), env)) views.push_back(std::move(*view));
  return views;
}

std::vector<Json> ssh_views(const Json& defaults, const Environment& env) {
  std::vector<Json> views;
  for (std::string_view alias : kSshHostAliases) {
    const std::string host(alias);
    const Json source = {{"name", "ssh " + host}, {"commandline", "ssh " + host}};
    // The ssh views take colours, font and directory from the settings' defaults, then get a fixed
    // id, rank 4 and a fixed title.
    Json view = terminal_profile_view(source, defaults, env).value_or(Json::object());
    view["id"] = "ssh:" + host;
    view["order"] = kSshOrder;
    view["fixedTitle"] = true;
    views.push_back(std::move(view));
  }
  return views;
}

// The profile list and its defaults from the settings' "profiles" (an array, or an object with
// "list" and "defaults").
std::pair<Json, Json> profile_list(const Json& settings) {
  // Absent or of another type, "profiles" gives an empty list; an array is the list with no
  // defaults; in an object, "list" and "defaults" each count only with the right type.
  const auto profiles = settings.find("profiles");
  if (profiles == settings.end()) return {Json::array(), Json::object()};
  if (profiles->is_array()) return {*profiles, Json::object()};
  if (!profiles->is_object()) return {Json::array(), Json::object()};
  const auto list = profiles->find("list");
  const auto defaults = profiles->find("defaults");
  return {list != profiles->end() && list->is_array() ? *list : Json::array(),
          defaults != profiles->end() && defaults->is_object() ? *defaults : Json::object()};
}

std::string default_profile_id(const std::vector<Json>& views, const std::string& wanted) {
  for (const Json& view : views) {
    // The wanted text is already lower case. It is compared with the id (a lower-cased guid when
    // there is one) and with the lower-cased name. With no match, the first view, which has the
    // lowest rank after sorting, is the default.
    if (view.value("id", "") == wanted || ascii_lower(view.value("name", "")) == wanted) return view.value("id", "");
  }
  return views.front().value("id", "");
}

}  // namespace

Environment process_environment() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // Split at the first "=", so a value may hold more; entries without one are skipped, and
    // emplace keeps the first of duplicate names.
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

std::vector<fs::path> settings_candidates(const Environment& env) {
  const fs::path base = local_data_folder(env);
  std::vector<fs::path> places;
  for (std::string_view place : kSettingsPlaces) places.push_back(base / place);
  return places;
}

std::optional<fs::path> find_settings_file(const Environment& env) {
  for (const fs::path& place : settings_candidates(env)) {
    std::error_code ec;
    if (fs::is_regular_file(place, ec)) return place;
  }
  return std::nullopt;
}

std::string strip_json_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      out += c;
      // Inside a string an escaped character is copied with its backslash, so \" doesn't end the
      // string and "//" in a URL stays text.
      if (c == '\\' && at + 1 < text.size()) {
        out += text[++at];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      out += c;
      in_string = true;
    } else if (c == ',') {
      // A comma followed only by white space and comments before "]" or "}" is dropped: [1, 2, ]
      // becomes [1, 2 ].
      if (!closes_next(text, at + 1)) out += c;
    } else if (c == '/' && at + 1 < text.size() && text[at + 1] == '*') {
      const std::size_t end = text.find("*/", at + 2);
      if (end == std::string_view::npos) break;
      // An unclosed block comment ends the output; otherwise at lands on the closing "/" and the
      // loop's step moves past it.
      at = end + 1;
    } else if (c == '/' && at + 1 < text.size() && text[at + 1] == '/') {
      const std::size_t end = text.find('\n', at + 2);
      if (end == std::string_view::npos) break;
      // at stops just before the newline, so the newline itself is copied on the next pass.
      at = end - 1;
    } else {
      out += c;
    }
  }
  return out;
}

// Each %NAME% pair is replaced by the variable's value, and USERPROFILE falls back to the home
// folder. Unknown names, values that aren't valid UTF-8 and an unpaired "%" stay as written.
// Example: "%HOME%/x" with HOME /home/u gives /home/u/x; "50%" is unchanged; in "%A%B%" only A is
// tried and "B%" stays.
std::string expand_env_vars(std::string_view text, const Environment& env) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = text.find('%', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out += text.substr(at, open - at);
    const std::string_view name = text.substr(open + 1, close - open - 1);
    std::optional<std::string> value;
    if (const auto it = env.find(name); it != env.end()) {
      value = it->second;
    } else if (name == "USERPROFILE") {
      value = home_of(env);
    }
    if (value && kova::text::is_valid_utf8(*value)) {
      out += *value;
    } else {
      out += text.substr(open, close - open + 1);
    }
    at = close + 1;
  }
  out += text.substr(at);
  return out;
}

std::optional<Json> parse_settings(std::string_view text) {
  if (!kova::text::is_valid_utf8(text)) return std::nullopt;
  // Every leading byte order mark is removed, not just one; the text was checked as UTF-8 first.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // Parsing without exceptions marks bad JSON as discarded, which is answered as nullopt.
  Json settings = Json::parse(strip_json_comments(text), nullptr, false);
  if (settings.is_discarded()) return std::nullopt;
  return settings;
}

std::optional<std::string> profile_string(const Json& profile, const Json& defaults, std::string_view key) {
  const Json* value = either_value(profile, defaults, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<Json> terminal_profile_view(const Json& profile, const Json& defaults, const Environment& env) {
  if (!profile.is_object()) return std::nullopt;
  // Only hidden equal to true drops a profile; profiles of source kWslSource and those with no
  // command line are dropped too.
  if (const auto hidden = profile.find("hidden"); hidden != profile.end() && *hidden == true) return std::nullopt;
  const std::string guid = ascii_lower(own_string(profile, "guid").value_or(""));
  const std::string name = own_string(profile, "name").value_or("Terminal");
  const std::string source = own_string(profile, "source").value_or("");
  if (source == kWslSource) return std::nullopt;
  const auto line = command_line(profile, defaults, guid, source, env);
  if (!line) return std::nullopt;

  Json view = Json::object();
  view["background"] = string_or_null(profile_string(profile, defaults, "background"));
  view["colorScheme"] = colour_scheme(profile, defaults);
  view["commandline"] = *line;
  view["cursorShape"] = profile_string(profile, defaults, "cursorShape").value_or("bar");
  set_font(view, profile, defaults);
  view["foreground"] = string_or_null(profile_string(profile, defaults, "foreground"));
  // The guid is lower-cased so that ids compare without case; a profile without one is known by
  // its name.
  view["id"] = guid.empty() ? name : guid;
  view["name"] = name;
  view["order"] = profile_order(guid, source, *line);
  view["startingDirectory"] = starting_directory(profile, defaults, env);
  view["wsl"] = false;
  return view;
}

Json terminal_profiles_from(const std::optional<std::string>& settings_text, const Environment& env) {
  const std::optional<Json> settings = settings_text ? parse_settings(*settings_text) : std::nullopt;
  std::vector<Json> views;
  Json defaults = Json::object();
  std::string wanted;
  Json schemes = Json::array();
  // With no readable, parsable object, the views come from the built-in shells; the schemes are
  // passed on whatever their type.
  if (settings && settings->is_object()) {
    Json list;
    std::tie(list, defaults) = profile_list(*settings);
    for (const Json& element : list)
      if (auto view = terminal_profile_view(element, defaults, env)) views.push_back(std::move(*view));
    if (const auto d = settings->find("defaultProfile"); d != settings->end() && d->is_string())
      wanted = ascii_lower(d->get<std::string>());
    if (const auto s = settings->find("schemes"); s != settings->end()) schemes = *s;
  }
  if (views.empty()) views = builtin_views(env);
  // stable_sort keeps the settings' order within a rank; the ssh views are appended after sorting,
  // so they always come last.
  std::stable_sort(views.begin(), views.end(), [](const Json& a, const Json& b) { return sort_key(a) < sort_key(b); });
  for (Json& ssh : ssh_views(defaults, env)) views.push_back(std::move(ssh));

  Json document = Json::object();
  document["defaultProfile"] = default_profile_id(views, wanted);
  document["profiles"] = std::move(views);
  document["schemes"] = std::move(schemes);
  return document;
}

Json terminal_profiles_for(const Environment& env) {
  std::optional<std::string> text;
  if (const auto file = find_settings_file(env)) text = read_text_file(*file);
  return terminal_profiles_from(text, env);
}

Json read_terminal_profiles() { return terminal_profiles_for(process_environment()); }

}  // namespace kova::wt
