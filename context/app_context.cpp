/*
 * Builds the program's compiled-in application context and parses its version as Semantic
 * Versioning text. build_app_context fills the configuration, package data, page table pointer,
 * authority and page API script in one pass, parsing kVersion on the way, so a malformed version
 * throws from there. app_context_thread runs that builder on a thread of its own, joins it, and
 * passes on any failure as ContextBuildFailed with the same message.
 */
#include "context/app_context.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "context/capabilities.hpp"
#include "framework/page_api.hpp"

namespace kova {

namespace {

// Rejects empty text and leading zeros such as "01" but allows a lone "0"; from_chars must consume
// every byte, so "1a" or a value beyond 64 bits throws too.
std::uint64_t numeric_part(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0'))
    throw std::invalid_argument("not a version number: " + std::string(text));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument("not a version number: " + std::string(text));
  return value;
}

// Dot-separated pieces of letters, digits and hyphens, none empty: ".a", "a..b" and "a." all fail.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  // After the last piece dot equals the size, so start becomes size + 1 and ends the loop; a
  // trailing dot leaves start at the size, giving one more empty piece.
  while (start <= text.size()) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view piece = text.substr(start, dot - start);
    if (piece.empty()) return false;
    for (char c : piece)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace

SemanticVersion SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  // Build metadata is cut off first, at the first '+', so a hyphen inside it is not taken for a
  // pre-release: "1.2.3-rc.1+exp-7" gives build "exp-7", then pre-release "rc.1", then core
  // "1.2.3".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build)) throw std::invalid_argument("bad build metadata in " + std::string(text));
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) throw std::invalid_argument("bad pre-release in " + std::string(text));
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) throw std::invalid_argument("not major.minor.patch: " + std::string(text));
  v.major = numeric_part(text.substr(0, first));
  v.minor = numeric_part(text.substr(first + 1, second - first - 1));
  v.patch = numeric_part(text.substr(second + 1));
  return v;
}

AppContext build_app_context(const EmbeddedPageTable& pages) {
  AppContext context;
  Configuration& c = context.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.frontend_dist = "../dist";
  c.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png",
                       "icons/icon.ico"};
  context.pages = &pages;
  context.default_window_icon_png = default_window_icon_png();
  context.package.name = c.product_name;
  context.package.version = SemanticVersion::parse(kVersion);
  context.package.description = "kova's portal with WireGuard built in";
  context.package.internal_name = "kova";
  context.authority = build_authority();
  context.page_api_scripts = {std::string(fw::page_api_script())};
  return context;
}

namespace {
// Shared between the caller and the build thread; the caller reads it only after the join.
struct BuildJob {
  const EmbeddedPageTable* pages;
  std::optional<AppContext> result;
  std::exception_ptr error;
};

void* run_build(void* arg) {
  auto* job = static_cast<BuildJob*>(arg);
  try {
    job->result = build_app_context(*job->pages);
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}
}  // namespace

AppContext app_context_thread(const EmbeddedPageTable& pages) {
  BuildJob job{&pages, std::nullopt, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run_build, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    throw std::runtime_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) +
                             " (os error " + std::to_string(rc) + ")");
  pthread_setname_np(thread, "kova-context");
  // The join makes the thread's writes to job visible before result or error is read.
  pthread_join(thread, nullptr);
  if (job.error) {
    try {
      std::rethrow_exception(job.error);
    } catch (const std::exception& e) {
      throw ContextBuildFailed(e.what());
    }
  }
  // With no error recorded the builder returned, so result holds a value.
  return std::move(*job.result);
}

}  // namespace kova
