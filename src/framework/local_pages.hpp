#pragma once
// Answering requests on the local-page origin: which page a request URL names, how that name
// becomes a table key, and the response the web view gets. Pure: the page source is a lookup
// function, so the same code serves the compiled-in table and test tables.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/json.hpp"

namespace fw {

struct PageResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  Bytes body;

  // The value of the first header named `name` (ASCII case ignored), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Gives the plain bytes of the file at a key ("/setup.html"), or nothing.
using PageLookup = std::function<std::optional<Bytes>(std::string_view key)>;

// Answers one request: status 200 with the file, or status 500 and "asset not found: <name>".
// `local_origin` is the origin the pages are served on ("kova://localhost"); `webview_origin` is
// the origin of the page the requesting web view was created with, sent back as
// Access-Control-Allow-Origin.
PageResponse serve_local_page(std::string_view request_url, std::string_view local_origin,
                              std::string_view webview_origin, const PageLookup& lookup);

// The page name a request URL asks for: the path after the local origin, without query,
// fragment, one trailing "/" and one leading "/", percent-decoded; "index.html" when empty.
std::string page_name_from_url(std::string_view request_url, std::string_view local_origin);

// The table key of a page name: "/" and the name's non-empty pieces between "/" and "\",
// joined with single "/" ("vendor\\xterm.js" and "vendor//xterm.js" give "/vendor/xterm.js").
std::string page_key(std::string_view name);

// The Content-Type for a page name, by the extension of its last piece; a name without one is
// a page served through its ".html" file and is "text/html".
std::string_view page_content_type(std::string_view name);

// `bytes` as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace fw
