#pragma once
// The system's credential store: one secret per (service, user) entry, kept by the desktop's
// secret keeper. There is no fallback to a plain file: without a store, reading fails and so does
// writing.
//
// Every call may block: on the store's message bus, or on the desktop asking the user to unlock
// the store. Call them off the GUI thread.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kova::platform {

// A failure of the store. what() is kova's own words for it, a phrase without a full stop (as in
// "the Secret Service did not answer in time"), fit for a user; detail() the store's own text (a
// D-Bus error's), which is for standard error only, or empty.
struct CredentialError : std::runtime_error {
  explicit CredentialError(const std::string& what, std::string detail = {})
      : std::runtime_error(what), detail_(std::move(detail)) {}
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// The store is there but the user left it locked (the desktop's unlock prompt was dismissed).
struct CredentialLocked : CredentialError {
  using CredentialError::CredentialError;
};

// There is no store to ask: no session bus, or no Secret Service on it.
struct CredentialUnavailable : CredentialError {
  using CredentialError::CredentialError;
};

// Every wait for the store's answer gives up after this long with a CredentialError: a session bus
// whose Secret Service never answers must not hold anything up for long. A locked store is
// unlocked first; the desktop's prompt for that waits for the user without a bound (a user who
// leaves it locked gets a CredentialError).
inline constexpr std::chrono::milliseconds kCredentialTimeout{10000};

// Without DBUS_SESSION_BUS_ADDRESS the bus libraries start a session bus of their own (and leave
// it running). This names the user's usual bus socket instead, so that a desktop without a bus
// is met as one: call before anything speaks D-Bus.
void avoid_session_bus_autolaunch();

// Cuts every store call under way short (each fails with a CredentialError) and makes every
// later call fail at once: the program is ending. Any thread.
void close_credential_store();

class CredentialEntry {
 public:
  // Names an entry; touches no store. Throws CredentialError when service or user is empty.
  CredentialEntry(std::string service, std::string user);

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

  // The stored secret, byte for byte; none when there is no entry. Throws CredentialError when
  // the store can't be reached or read.
  std::optional<std::string> read() const;
  // Stores the secret, replacing the entry's earlier one; label is what the store shows the user
  // for it. Throws CredentialError; a failed write leaves the earlier secret in place.
  void write(std::string_view secret, std::string_view label) const;
  // Deletes the entry: true when there was one, false when there was none. Throws
  // CredentialError when the store can't be reached or refuses.
  bool remove() const;

 private:
  std::string service_;
  std::string user_;
};

}  // namespace kova::platform
