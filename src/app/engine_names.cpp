// The web engine's network runs in kova's own process and looks names up with the system's
// getaddrinfo. kova's definition comes first for every library in the process: a portal name in
// any spelling gets "no such name" without a question leaving the machine, whichever part of the
// engine asks (a page's WebRTC hands over names as the page spelled them); every other name goes
// to the C library's getaddrinfo (see core/portal_names.hpp).
//
// The same holds for connect: an address the tunnel routes is reached only through the tunnel. The
// proxy script the engine holds carries the tunnel's fixed addresses there; a DNS server that a
// configuration names later is not in it, so a connection of the engine's straight to one of the
// tunnel's addresses is refused here ("network unreachable") rather than sent past the tunnel.
// kova itself reaches the tunnel only through wireproxy's port on 127.0.0.1.
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/portal_names.hpp"

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using Connect = int (*)(int, const sockaddr*, socklen_t);

GetAddrInfo system_getaddrinfo() {
  static const auto found = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return found;
}

Connect system_connect() {
  static const auto found = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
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

extern "C" __attribute__((visibility("default"))) int connect(int fd, const sockaddr* address, socklen_t size) {
  const Connect system = system_connect();
  if (!system) {
    errno = ENOSYS;
    return -1;
  }
  try {
    if (address && kova::is_tunnel_address(address, size)) {
      errno = ENETUNREACH;
      return -1;
    }
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
  return system(fd, address, size);
}
