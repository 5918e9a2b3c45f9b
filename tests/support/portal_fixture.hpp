#pragma once
// TestPortal: a real HTTPS portal on loopback for tests, with its own throw-away certificate authority.
//
//   kova::test::TestPortal portal({.pages = {{"index.html", "<script src=app.js></script>"}},
//                                  .headers = {"Content-Security-Policy: default-src 'self'"}});
//   portal.install_ca(home);             // before the web engine starts with HOME=home
//   // QTWEBENGINE_CHROMIUM_FLAGS += portal.host_resolver_flag()
//   load(portal.url("/index.html"));     // https://portal.kova.example:PORT/index.html
//
// Needs no Qt: the server is the `test_portal` program, run as a child process that ends with the fixture
// (or with the test process, should that die first).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::test {

struct PortalOptions {
  // Host name the server certificate is made for (also *.domain and 127.0.0.1). Empty: the built-in portal domain.
  std::string domain{};
  // Files to serve, by path relative to the root ("index.html", "js/app.js" makes folders as needed).
  std::map<std::string, std::string> pages{};
  // Extra "Name: value" headers added to every response.
  std::vector<std::string> headers{};
  // Also serve plain HTTP on a second port (which answers GET /__kova/primary).
  bool http = false;
  // The address /__kova/primary reports; without it that path answers 404.
  std::optional<std::string> primary{};
};

class TestPortal {
 public:
  // Makes the certificates, writes the pages and starts the server; throws std::runtime_error on failure.
  explicit TestPortal(PortalOptions options = {});
  ~TestPortal();
  TestPortal(const TestPortal&) = delete;
  TestPortal& operator=(const TestPortal&) = delete;

  std::uint16_t https_port() const { return https_port_; }
  // 0 unless the options asked for plain HTTP.
  std::uint16_t http_port() const { return http_port_; }
  const std::string& domain() const { return domain_; }
  std::filesystem::path ca_pem_path() const;
  std::filesystem::path root_dir() const;

  // "https://DOMAIN:PORT" + path (path starts with '/').
  std::string url(std::string_view path = "/") const;
  // "MAP DOMAIN 127.0.0.1": sends the domain (not its subdomains) to loopback.
  std::string host_resolver_rule() const;
  // --host-resolver-rules="MAP DOMAIN 127.0.0.1", quoted as QTWEBENGINE_CHROMIUM_FLAGS wants it (the engine splits
  // that variable at spaces outside quotes). Join several flags with a space.
  std::string host_resolver_flag() const;

  // Creates home_dir/.pki/nssdb (if needed) and trusts this portal's CA in it; home_dir must exist.
  void install_ca(const std::filesystem::path& home_dir) const;
  // Writes (or replaces) a file under the root; the server reads files per request.
  void write_page(std::string_view relative_path, std::string_view content) const;

  // What the server wrote to stderr so far: one "METHOD /path STATUS" line per request, TLS failures.
  std::string server_log() const;

 private:
  void start_server(const PortalOptions& options);
  void read_ports(int stdout_fd, bool want_http);
  void stop_server() noexcept;

  std::filesystem::path dir_;
  std::string domain_;
  pid_t pid_ = -1;
  std::uint16_t https_port_ = 0;
  std::uint16_t http_port_ = 0;
};

}  // namespace kova::test
