#pragma once
// Reading a command's keyed arguments from a call, by type:
//   std::string, bool, std::uint16_t, std::uint32_t, std::uint64_t, std::int32_t, float, double,
//   std::vector<std::string>, Json (any value, unchanged), std::shared_ptr<Channel>, and
//   std::optional of any of them (an absent key or JSON null gives nullopt).
// A failure throws InvalidArgs, whose what() is the sentence the call is answered with:
//   invalid args `KEY` for command `NAME`: REASON
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/invoke.hpp"
#include "framework/json.hpp"

namespace fw {

// The object a page sends for a channel it created: {"__fwChannel": <id>}.
inline constexpr std::string_view kChannelKey = "__fwChannel";

class InvalidArgs : public std::runtime_error {
 public:
  InvalidArgs(std::string_view command, std::string_view key, std::string reason);
  const std::string& command() const { return command_; }
  const std::string& key() const { return key_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string command_;
  std::string key_;
  std::string reason_;
};

namespace args_detail {

// Thrown by the readers with the reason alone; arg() adds the key and the command.
class Mismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value under key, or nullptr when the arguments lack it (or are not an object). A raw body
// throws InvalidArgs: keyed arguments cannot be read from bytes.
const Json* keyed_value(const Invoke& call, std::string_view key);
[[noreturn]] void missing_key(const Invoke& call, std::string_view key);

std::string read_string(const Json& v);
bool read_bool(const Json& v);
std::uint64_t read_unsigned(const Json& v, std::uint64_t max, std::string_view type);
std::int64_t read_signed(const Json& v, std::int64_t min, std::int64_t max, std::string_view type);
double read_number(const Json& v);
std::vector<std::string> read_strings(const Json& v);
std::shared_ptr<Channel> read_channel(const Json& v, const Invoke& call);

template <class T>
struct Reader;  // no reader: the type is not an argument type

template <>
struct Reader<std::string> {
  static std::string read(const Json& v, const Invoke&) { return read_string(v); }
};
template <>
struct Reader<bool> {
  static bool read(const Json& v, const Invoke&) { return read_bool(v); }
};
template <>
struct Reader<std::uint16_t> {
  static std::uint16_t read(const Json& v, const Invoke&) {
    return static_cast<std::uint16_t>(read_unsigned(v, UINT16_MAX, "u16"));
  }
};
template <>
struct Reader<std::uint32_t> {
  static std::uint32_t read(const Json& v, const Invoke&) {
    return static_cast<std::uint32_t>(read_unsigned(v, UINT32_MAX, "u32"));
  }
};
template <>
struct Reader<std::uint64_t> {
  static std::uint64_t read(const Json& v, const Invoke&) { return read_unsigned(v, UINT64_MAX, "u64"); }
};
template <>
struct Reader<std::int32_t> {
  static std::int32_t read(const Json& v, const Invoke&) {
    return static_cast<std::int32_t>(read_signed(v, INT32_MIN, INT32_MAX, "i32"));
  }
};
template <>
struct Reader<float> {
  static float read(const Json& v, const Invoke&) { return static_cast<float>(read_number(v)); }
};
template <>
struct Reader<double> {
  static double read(const Json& v, const Invoke&) { return read_number(v); }
};
template <>
struct Reader<std::vector<std::string>> {
  static std::vector<std::string> read(const Json& v, const Invoke&) { return read_strings(v); }
};
template <>
struct Reader<Json> {
  static Json read(const Json& v, const Invoke&) { return v; }
};
template <>
struct Reader<std::shared_ptr<Channel>> {
  static std::shared_ptr<Channel> read(const Json& v, const Invoke& call) { return read_channel(v, call); }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace args_detail

// Reads the argument under key as T. Throws InvalidArgs on a missing required key, a value of
// another type or out of range, or a call that carries a raw body.
template <class T>
T arg(const Invoke& call, std::string_view key) {
  using namespace args_detail;
  const Json* value = keyed_value(call, key);
  try {
    if constexpr (IsOptional<T>::value) {
      if (!value || value->is_null()) return std::nullopt;
      return Reader<typename T::value_type>::read(*value, call);
    } else {
      if (!value) missing_key(call, key);
      return Reader<T>::read(*value, call);
    }
  } catch (const Mismatch& e) {
    throw InvalidArgs(call.command, key, e.what());
  }
}

}  // namespace fw
