// The web engine's network runs in kova's own process and looks names up with the system's
// getaddrinfo. kova's definition comes first for every library in the process: a portal name in
// any spelling gets "no such name" without a question leaving the machine, whichever part of the
// engine asks (a page's WebRTC hands over names as the page spelled them); every other name goes
// to the C library's getaddrinfo (see core/portal_names.hpp).
#include <dlfcn.h>
#include <netdb.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/portal_names.hpp"

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo system_getaddrinfo() {
  static const auto found = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return found;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                                  const addrinfo* hints, addrinfo** found) noexcept {
  const GetAddrInfo system = system_getaddrinfo();
  if (!system) {
    errno = ENOSYS;
    return EAI_SYSTEM;
  }
  if (!node) return system(node, service, hints, found);
  try {
    const std::optional<std::string> name = kova::engine_lookup_name(node);
    if (!name) return EAI_NONAME;
    return system(name->c_str(), service, hints, found);
  } catch (...) {
    return EAI_MEMORY;
  }
}
