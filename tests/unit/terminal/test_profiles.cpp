// Terminal profiles from real settings files in temporary folders, with the environment the
// tests choose.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"
#include "terminal/profiles.hpp"

namespace kova::wt {
namespace {

namespace fs = std::filesystem;
using fw::Json;

// String copies of the built-in GUIDs, so they can be joined with + into expected summary lines.
const std::string kLogin(kLoginShellGuid);
const std::string kPosix(kPosixShellGuid);
const std::string kPwsh(kPwshGuid);
// Settings paths under the data folder, in the order the lookup tries them: stable, preview, then
// plain.
const std::string kStablePlace = "Packages/Microsoft.WindowsTerminal_8wekyb3d8bbwe/LocalState/settings.json";
const std::string kPreviewPlace = "Packages/Microsoft.WindowsTerminalPreview_8wekyb3d8bbwe/LocalState/settings.json";
const std::string kPlainPlace = "Microsoft/Windows Terminal/settings.json";

using TempFolder = kova::test::TempFolder;

// Creates missing parent folders first and writes in binary, so byte-order marks and non-UTF-8
// bytes reach the file unchanged.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A user "tester" whose login shell is bash, with nothing on the PATH.
Environment base_env(const fs::path& local) {
  // LOCALAPPDATA points at the test's own folder, so only the settings a case writes there can be
  // found.
  return {{"LOCALAPPDATA", local.string()}, {"HOME", "/home/tester"}, {"SHELL", "/bin/bash"}, {"PATH", ""}};
}

// id|name|order|commandline|startingDirectory|colorScheme
std::string summary(const Json& p) {
  // A null starting directory prints as null, and order goes through dump, so its number shows as
  // written, for example 4.
  const Json& dir = p["startingDirectory"];
  return p["id"].get<std::string>() + "|" + p["name"].get<std::string>() + "|" + p["order"].dump() + "|" +
         p["commandline"].get<std::string>() + "|" + (dir.is_null() ? "null" : dir.get<std::string>()) + "|" +
         p["colorScheme"].get<std::string>();
}

std::vector<std::string> summaries(const Json& document) {
  std::vector<std::string> out;
  // Keeps the document's profile order, so the expectations also check sorting.
  for (const Json& p : document["profiles"]) out.push_back(summary(p));
  return out;
}

// The two SSH host entries as they appear with no settings defaults: order 4, last in the list, in
// the home folder with the Campbell scheme.
const std::string kSshQor = "ssh:qor|ssh qor|4|ssh qor|/home/tester|Campbell";
const std::string kSshSkerlin = "ssh:skerlin|ssh skerlin|4|ssh skerlin|/home/tester|Campbell";

// When a settings profile carries a built-in GUID, the expectations pair the upper-case GUIDs with
// kLogin and kPosix, so that profile takes the built-in's shell, order and lowercase id. Order is
// 0 for the login shell, 1 for /bin/sh, 2 for a pwsh command line, 3 otherwise and 4 for SSH
// hosts, stable among equals. %NAME% references expand, with USERPROFILE taken from HOME. Defaults
// under profiles reach the SSH hosts too, unless a profile sets its own value.
TEST(TerminalProfiles, FixtureSettingsFiles) {
  struct Case {
    std::string name;
    std::optional<std::string> settings;  // none: no settings file
    Environment extra_env;
    std::vector<std::string> profiles;
    std::string default_profile;
    // Empty when the settings give no schemes or no settings are read.
    Json schemes = Json::array();
  };
  // Ordinary profiles get order 3 and their name as id, and every list ends with the two SSH
  // hosts. Without usable settings (none, not UTF-8, not JSON after the comment pass, or not an
  // object), or with every profile left out, the login shell from SHELL comes at order 0 and
  // /bin/sh at 1, and /bin/sh is offered once when it is the login shell. The default matches an
  // id or a name ignoring case and falls back to the first profile; two leading byte-order marks
  // are skipped.
  const std::vector<Case> cases = {
      {"no settings file: the login shell, /bin/sh and the SSH hosts",
       std::nullopt,
       {},
       {kLogin + "|bash|0|/bin/bash|/home/tester|Campbell", kPosix + "|sh|1|/bin/sh|/home/tester|Campbell", kSshQor,
        kSshSkerlin},
       kLogin},
      {"no settings file, /bin/sh is the login shell: offered once",
       std::nullopt,
       {{"SHELL", "/bin/sh"}},
       {kLogin + "|sh|0|/bin/sh|/home/tester|Campbell", kSshQor, kSshSkerlin},
       kLogin},
      {"comments and trailing commas; a web address in a string keeps its //",
       R"(// settings
{
  /* the default, by name in another case */ "defaultProfile": "WEB",
  "profiles": {
    "list": [
      { "name": "web", "commandline": "curl http://example.org//a /* no comment */", }, // trailing comma
      { "name": "top", "commandline": "top", /* comment */ },
    ],
  },
  "schemes": [ { "name": "Dusk", "background": "#101010", }, ],
}
)",
       {},
       {"web|web|3|curl http://example.org//a /* no comment */|/home/tester|Campbell",
        "top|top|3|top|/home/tester|Campbell", kSshQor, kSshSkerlin},
       "web",
       Json::parse(R"([{"name": "Dusk", "background": "#101010"}])")},
      {"hidden, WSL, cloud-shell and pwsh-without-pwsh profiles are left out; non-objects skipped",
       R"({"profiles": [
            {"name": "gone", "commandline": "bash", "hidden": true},
            {"name": "Ubuntu", "source": "Windows.Terminal.Wsl"},
            {"name": "Ubuntu cmd", "source": "Windows.Terminal.Wsl", "commandline": "bash"},
            {"name": "cloud", "source": "Vendor.CloudShell"},
            {"name": "PowerShell", "source": "Windows.Terminal.PowershellCore"},
            {"guid": "{0caa0dad-35be-5f56-a8ff-afceeeaa6101}", "name": "Command Prompt"},
            "not a profile", 7,
            {"name": "kept", "commandline": "fish", "hidden": false}]})",
       {},
       {"kept|kept|3|fish|/home/tester|Campbell", kSshQor, kSshSkerlin},
       "kept"},
      {"every profile left out: the built-ins, the settings' schemes kept",
       R"({"profiles": [{"name": "gone", "commandline": "bash", "hidden": true}], "schemes": [{"name": "S"}]})",
       {},
       {kLogin + "|bash|0|/bin/bash|/home/tester|Campbell", kPosix + "|sh|1|/bin/sh|/home/tester|Campbell", kSshQor,
        kSshSkerlin},
       kLogin,
       Json::parse(R"([{"name": "S"}])")},
      {"the default by GUID in upper case; built-in GUIDs give their shells",
       R"({"defaultProfile": ")" + std::string("{9A0D4E7B-2C6F-5B18-8E3A-C5F1D7B2049E}") + R"(",
           "profiles": [{"guid": ")" +
           std::string("{3F6E1C2A-8B4D-5E07-A1C9-6D2B0F4E7A15}") + R"(", "name": "Login"},
                        {"guid": ")" +
           kPosix + R"(", "name": "Posix"}]})",
       {},
       {kLogin + "|Login|0|/bin/bash|/home/tester|Campbell", kPosix + "|Posix|1|/bin/sh|/home/tester|Campbell", kSshQor,
        kSshSkerlin},
       kPosix},
      {"a default that names no profile: the first",
       R"({"defaultProfile": "nobody", "profiles": [{"name": "b", "commandline": "b"}, {"name": "a", "commandline": "a"}]})",
       {},
       {"b|b|3|b|/home/tester|Campbell", "a|a|3|a|/home/tester|Campbell", kSshQor, kSshSkerlin},
       "b"},
      {"byte-order marks before the text",
       "\xEF\xBB\xBF\xEF\xBB\xBF{\"profiles\": [{\"name\": \"bom\", \"commandline\": \"sh\"}]}",
       {},
       {"bom|bom|3|sh|/home/tester|Campbell", kSshQor, kSshSkerlin},
       "bom"},
      {"environment references expand; unknown ones stay",
       R"({"profiles": [{"name": "env", "commandline": "%SHELL% -l %NOPE%",
                         "startingDirectory": "%USERPROFILE%/src"}]})",
       {},
       {"env|env|3|/bin/bash -l %NOPE%|/home/tester/src|Campbell", kSshQor, kSshSkerlin},
       "env"},
      {"the order rule, stable among equals",
       R"({"profiles": [
            {"name": "z", "commandline": "fish"},
            {"name": "p", "commandline": "/opt/PWSH/pwsh -NoLogo"},
            {"guid": ")" +
           kPosix + R"(", "name": "s"},
            {"name": "a", "commandline": "zsh"},
            {"guid": ")" +
           kLogin + R"(", "name": "l"}]})",
       {},
       {kLogin + "|l|0|/bin/bash|/home/tester|Campbell", kPosix + "|s|1|/bin/sh|/home/tester|Campbell",
        "p|p|2|/opt/PWSH/pwsh -NoLogo|/home/tester|Campbell", "z|z|3|fish|/home/tester|Campbell",
        "a|a|3|zsh|/home/tester|Campbell", kSshQor, kSshSkerlin},
       kLogin},
      {"the SSH hosts take the settings' defaults; a profile's own values win over them",
       R"({"profiles": {"defaults": {"colorScheme": "One Half Dark", "startingDirectory": "/srv",
                                     "commandline": "/bin/zsh"},
                        "list": [{"name": "own", "startingDirectory": "/own"}]}})",
       {},
       {"own|own|3|/bin/zsh|/own|One Half Dark", "ssh:qor|ssh qor|4|ssh qor|/srv|One Half Dark",
        "ssh:skerlin|ssh skerlin|4|ssh skerlin|/srv|One Half Dark"},
       "own"},
      {"not UTF-8: as if there were no settings",
       "{\"profiles\": [{\"name\": \"caf\xE9\", \"commandline\": \"sh\"}]}",
       {},
       {kLogin + "|bash|0|/bin/bash|/home/tester|Campbell", kPosix + "|sh|1|/bin/sh|/home/tester|Campbell", kSshQor,
        kSshSkerlin},
       kLogin},
      {"not JSON after the comment pass: as if there were no settings",
       R"({"profiles": [{"name": "x", "commandline": "sh"}] /* unterminated)",
       {},
       {kLogin + "|bash|0|/bin/bash|/home/tester|Campbell", kPosix + "|sh|1|/bin/sh|/home/tester|Campbell", kSshQor,
        kSshSkerlin},
       kLogin},
      {"settings that are not an object: as if there were none",
       R"([{"name": "x", "commandline": "sh"}])",
       {},
       {kLogin + "|bash|0|/bin/bash|/home/tester|Campbell", kPosix + "|sh|1|/bin/sh|/home/tester|Campbell", kSshQor,
        kSshSkerlin},
       kLogin},
  };
  // Each case gets a fresh folder, and its settings are written only at the stable place;
  // extra_env entries replace those of base_env.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder local;
    if (c.settings) write_file(local.path() / kStablePlace, *c.settings);
    Environment env = base_env(local.path());
    for (const auto& [name, value] : c.extra_env) env[name] = value;
    const Json document = terminal_profiles_for(env);
    EXPECT_EQ(summaries(document), c.profiles);
    // defaultProfile holds an id: a GUID for the built-ins, or the name for ordinary profiles, so
    // "WEB" resolves to web.
    EXPECT_EQ(document["defaultProfile"], c.default_profile);
    EXPECT_EQ(document["schemes"], c.schemes);
  }
}

// With no settings and an empty PATH there are exactly four profiles: login, /bin/sh and the two
// SSH hosts.
TEST(TerminalProfiles, ProfileShapeAndSshFlags) {
  TempFolder local;
  const Json document = terminal_profiles_for(base_env(local.path()));
  const Json& login = document["profiles"][0];
  // Every key of the login profile is fixed here, so adding or renaming a key in the view changes
  // what this test expects.
  EXPECT_EQ(login, Json::parse(R"({"background": null, "colorScheme": "Campbell", "commandline": "/bin/bash",
      "cursorShape": "bar", "fontFace": "Cascadia Mono", "fontSize": 12.0, "foreground": null,
      "id": ")" + kLogin + R"(", "name": "bash", "order": 0, "startingDirectory": "/home/tester",
      "wsl": false})"));
  // The size must be stored as a floating-point number, not the integer 12.
  EXPECT_TRUE(login["fontSize"].is_number_float());
  EXPECT_FALSE(login.contains("fixedTitle"));
  ASSERT_EQ(document["profiles"].size(), 4u);
  EXPECT_EQ(document["profiles"][2]["fixedTitle"], true);
  EXPECT_EQ(document["profiles"][3]["fixedTitle"], true);
}

TEST(TerminalProfiles, PwshOnThePath) {
  TempFolder root;
  const fs::path bin = root.path() / "bin";
  // A stub script is enough: the expectations show that an executable file named pwsh on the PATH
  // is what counts.
  write_file(bin / "pwsh", "#!/bin/sh\n");
  ::chmod((bin / "pwsh").c_str(), 0755);
  Environment env = base_env(root.path());
  // A missing folder and an empty element come before the real one, so the search must pass over
  // both.
  env["PATH"] = "/nonexistent::" + bin.string();

  // Offered among the built-ins, and a settings profile of its source gets it.
  EXPECT_EQ(summaries(terminal_profiles_for(env))[2], kPwsh + "|PowerShell|2|pwsh|/home/tester|Campbell");
  // Once a settings file exists, the built-in pwsh entry is gone. PS, given the source's shell at
  // order 2, sorts ahead of z at order 3.
  write_file(root.path() / kStablePlace,
             R"({"profiles": [{"name": "z", "commandline": "z"},
                              {"name": "PS", "source": "Windows.Terminal.PowershellCore"}]})");
  EXPECT_EQ(summaries(terminal_profiles_for(env))[0], "PS|PS|2|pwsh|/home/tester|Campbell");

  // A file that is not executable does not count.
  ::chmod((bin / "pwsh").c_str(), 0644);
  // With pwsh no longer executable, the PS profile is left out, so z comes first.
  EXPECT_EQ(summaries(terminal_profiles_for(env))[0], "z|z|3|z|/home/tester|Campbell");
}

TEST(TerminalProfiles, SettingsFileLookup) {
  struct Case {
    std::string name;
    std::vector<std::string> files;    // relative to the data folder
    std::vector<std::string> folders;  // made as folders
    std::optional<std::string> found;
  };
  // The first of the three places that holds a regular file wins; a folder at an earlier place is
  // passed over.
  const std::vector<Case> cases = {
      {"none", {}, {}, std::nullopt},
      {"the stable place first", {kStablePlace, kPreviewPlace, kPlainPlace}, {}, kStablePlace},
      {"the preview place second", {kPreviewPlace, kPlainPlace}, {}, kPreviewPlace},
      {"the plain place last", {kPlainPlace}, {}, kPlainPlace},
      {"a folder does not count", {kPlainPlace}, {kStablePlace}, kPlainPlace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder local;
    for (const auto& file : c.files) write_file(local.path() / file, "{}");
    for (const auto& folder : c.folders) fs::create_directories(local.path() / folder);
    const auto found = find_settings_file(base_env(local.path()));
    EXPECT_EQ(found.has_value(), c.found.has_value());
    if (found && c.found) {
      // The found path is the full one under the data folder, not the relative place.
      EXPECT_EQ(*found, local.path() / *c.found);
    }
  }
}

TEST(TerminalProfiles, DataFolderWithoutLocalAppData) {
  struct Case {
    Environment env;
    fs::path base;
  };
  // The base data folder is LOCALAPPDATA when set, else XDG_DATA_HOME when absolute, else
  // HOME/.local/share; a relative XDG_DATA_HOME counts as unset.
  const std::vector<Case> cases = {
      {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l"},
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share"},
      {{{"HOME", "/h"}}, "/h/.local/share"},
  };
  // front() is the stable place, so the base shows directly; later candidates are not checked
  // here.
  for (const Case& c : cases) EXPECT_EQ(settings_candidates(c.env).front(), c.base / kStablePlace) << c.base;

  // A real file found under the XDG data home, whose profile is then read.
  TempFolder xdg;
  // Only the plain place exists under the XDG folder, so finding it shows the lookup falls through
  // to the last place there too.
  write_file(xdg.path() / kPlainPlace, R"({"profiles": [{"name": "x", "commandline": "x"}]})");
  const Json document = terminal_profiles_for({{"XDG_DATA_HOME", xdg.path().string()}, {"HOME", "/h"}});
  EXPECT_EQ(document["defaultProfile"], "x");
}

TEST(TerminalProfiles, UnsetHomeAndShellComeFromThePasswdEntry) {
  // With an empty environment the values come from the account running the test, so only their
  // presence is checked.
  const Json document = terminal_profiles_from(std::nullopt, {});
  const Json& login = document["profiles"][0];
  EXPECT_TRUE(login["startingDirectory"].is_string());
  EXPECT_FALSE(login["startingDirectory"].get<std::string>().empty());
  EXPECT_FALSE(login["commandline"].get<std::string>().empty());
}

TEST(TerminalProfiles, StripJsonComments) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"({"a": 1, // one
"b": 2 /* two */ })",
       "{\"a\": 1, \n\"b\": 2  }"},
      {R"([1, 2, ])", "[1, 2 ]"},
      {"[1,\n  // last\n  /* really */ ]", "[1\n  \n   ]"},
      {"{\"a\": 1,\xE3\x80\x80}", "{\"a\": 1\xE3\x80\x80}"},  // U+3000 is white space
      {R"([1, /* unterminated ])", "[1, "},
      {R"([1, / ])", "[1, / ]"},
      {R"([1, 2] // to the end)", "[1, 2] "},
      {R"(["a,]", "b//c", "d/*e*/", "q\"//", ])", R"(["a,]", "b//c", "d/*e*/", "q\"//" ])"},
      {R"({"x": 1,, })", R"({"x": 1, })"},
      {"/*/ still in */1", "1"},
      {R"("\\", // after an escaped backslash
])",
       "\"\\\\\" \n]"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_json_comments(c.in), c.out) << c.in;
}

TEST(TerminalProfiles, ExpandEnvVars) {
  const Environment env = {{"HOME", "/home/tester"}, {"A", "alpha"}, {"EMPTY", ""}, {"BAD", "\xFF"}};
  struct Case {
    std::string in;
    std::string out;
  };
  // A %NAME% with a defined value expands, even to nothing. An unknown name, or a value that is
  // not UTF-8, leaves the reference as written, and its closing % does not open another, as
  // %NOPE%A% shows. Lone or doubled % signs stay, and ~ is not expanded.
  const std::vector<Case> cases = {
      {"%A%/%A%", "alpha/alpha"},
      {"%USERPROFILE%\\x", "/home/tester\\x"},
      {"%NOPE%", "%NOPE%"},
      {"50% done", "50% done"},
      {"%%", "%%"},
      {"x%EMPTY%y", "xy"},
      {"%BAD%", "%BAD%"},
      {"%NOPE%A%", "%NOPE%A%"},
      {"%A%%A%", "alphaalpha"},
      {"~/x", "~/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_env_vars(c.in, env), c.out) << c.in;
  // A set USERPROFILE wins over the HOME fallback.
  EXPECT_EQ(expand_env_vars("%USERPROFILE%", {{"USERPROFILE", "/set"}, {"HOME", "/h"}}), "/set");
}

TEST(TerminalProfiles, ProfileViewValues) {
  const Environment env = {{"HOME", "/home/tester"}, {"SHELL", "/bin/bash"}};
  struct Case {
    std::string name;
    std::string profile;
    std::string defaults;
    std::string expected;  // the keys to compare
  };
  // Profile values beat the defaults, and the defaults beat the built-ins: font.face and font.size
  // beat fontFace and fontSize, while a non-object font or a non-number size falls to Cascadia
  // Mono 12.0. A colorScheme object gives its dark entry, else Campbell. A value of the wrong
  // type, like cursorShape 3, hides the default and yields the built-in, while null stays null.
  // With no name or GUID, both id and name are Terminal; a GUID becomes the lowercased id, and
  // hidden, guid, name and source are never inherited.
  const std::vector<Case> cases = {
      {"font object over fontFace and fontSize", R"({"font": {"face": "Iosevka", "size": 10.5}})",
       R"({"fontFace": "Mono", "fontSize": 9})", R"({"fontFace": "Iosevka", "fontSize": 10.5})"},
      {"font object without face or size falls back", R"({"font": {"weight": "bold"}})",
       R"({"fontFace": "Mono", "fontSize": 9})", R"({"fontFace": "Mono", "fontSize": 9.0})"},
      {"a font that is no object", R"({"font": "Iosevka", "fontSize": "big"})", R"({})",
       R"({"fontFace": "Cascadia Mono", "fontSize": 12.0})"},
      {"scheme object: its dark", R"({"colorScheme": {"light": "One Half Light", "dark": "One Half Dark"}})", R"({})",
       R"({"colorScheme": "One Half Dark"})"},
      {"scheme object without dark", R"({"colorScheme": {"light": "One Half Light"}})", R"({})",
       R"({"colorScheme": "Campbell"})"},
      {"a profile value of another type hides the default", R"({"cursorShape": 3, "background": null})",
       R"({"cursorShape": "filledBox", "background": "#000000", "foreground": "#ffffff"})",
       R"({"cursorShape": "bar", "background": null, "foreground": "#ffffff"})"},
      {"starting directory ~ stays", R"({"startingDirectory": "~"})", R"({})", R"({"startingDirectory": "~"})"},
      {"no name, no GUID", R"({})", R"({})", R"({"id": "Terminal", "name": "Terminal"})"},
      {"GUID in lower case", R"({"guid": "{ABC}", "name": "n"})", R"({})", R"({"id": "{abc}"})"},
      {"hidden, guid, name and source come from the profile alone", R"({})",
       R"({"hidden": true, "guid": "{d}", "name": "dflt", "source": "Windows.Terminal.Wsl"})",
       R"({"id": "Terminal", "name": "Terminal", "wsl": false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json profile = Json::parse(c.profile);
    // Every case gets a command line, sh unless it sets its own, so the cases differ only in the
    // keys they test.
    if (!profile.contains("commandline")) profile["commandline"] = "sh";
    const auto view = terminal_profile_view(profile, Json::parse(c.defaults), env);
    ASSERT_TRUE(view.has_value());
    const Json expected = Json::parse(c.expected);
    // Only the keys the case lists are compared; other keys in the view are not checked.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ((*view)[key], value) << key;
  }
}

}  // namespace
}  // namespace kova::wt
