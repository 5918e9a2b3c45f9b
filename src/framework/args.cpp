/*
 * Turns the JSON arguments of an Invoke into C++ values. The readers throw Mismatch with a bare
 * reason, which arg() wraps into InvalidArgs with the key and command. keyed_value finds the raw
 * value and refuses bytes-payload calls. The read_ functions check type and range, borrowing the
 * JSON reader's own type-error wording, and read_channel resolves a channel id through the call's
 * lookup.
 */
#include "framework/args.hpp"

#include <string>

namespace fw {

// what() reads, for example, "invalid args `id` for command `open`: number 1.5 is not an integer".
InvalidArgs::InvalidArgs(std::string_view command, std::string_view key, std::string reason)
    : std::runtime_error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                         "`: " + reason),
      command_(command),
      key_(key),
      reason_(std::move(reason)) {}

namespace args_detail {
namespace {

// The JSON reader's own sentence, without its "[json.exception.type_error.302] " tag.
std::string reader_sentence(const Json::exception& e) {
  std::string_view text = e.what();
  auto tag_end = text.find("] ");
  // Text without "] " is kept whole.
  return std::string(tag_end == std::string_view::npos ? text : text.substr(tag_end + 2));
}

// Runs a conversion of the JSON reader and turns its type error into a Mismatch.
template <class F>
auto via_reader(F&& convert) {
  try {
    return convert();
  } catch (const Json::type_error& e) {
    throw Mismatch(reader_sentence(e));
  }
}

void require_number(const Json& v) {
  // For a non-number, get<double>() throws the reader's type error, which via_reader turns into a
  // Mismatch; the converted value itself is never used.
  if (!v.is_number()) via_reader([&] { return v.get<double>(); });
}

[[noreturn]] void out_of_range(const Json& v, std::string_view type) {
  throw Mismatch("number " + v.dump() + " is out of range for " + std::string(type));
}

// Integers are numbers the JSON text wrote without fraction or exponent. A number written as a
// float is refused: as out of range when it lies outside [low, high), else as not an integer.
void require_integer(const Json& v, double low, double high, std::string_view type) {
  require_number(v);
  // Numbers written as integers pass here; their range is checked by the caller.
  if (!v.is_number_float()) return;
  double d = v.get<double>();
  // high is exclusive: for u16 it is 65536.0, so 65536.0 is reported out of range while 3.0 is
  // reported as not an integer.
  if (d < low || d >= high) out_of_range(v, type);
  throw Mismatch("number " + v.dump() + " is not an integer");
}

}  // namespace

const Json* keyed_value(const Invoke& call, std::string_view key) {
  if (call.has_raw_body())
    throw InvalidArgs(call.command, key,
                      "command " + call.command + " expected a value for key " + std::string(key) +
                          " but the IPC call used a bytes payload");
  const Json* args = call.json_args();
  // Arguments that are absent or not an object read as lacking every key, so a required key then
  // reports as missing.
  if (!args || !args->is_object()) return nullptr;
  auto it = args->find(key);
  return it == args->end() ? nullptr : &*it;
}

void missing_key(const Invoke& call, std::string_view key) {
  throw InvalidArgs(call.command, key, "command " + call.command + " missing required key " + std::string(key));
}

std::string read_string(const Json& v) {
  return via_reader([&] { return v.get<std::string>(); });
}

bool read_bool(const Json& v) {
  return via_reader([&] { return v.get<bool>(); });
}

std::uint64_t read_unsigned(const Json& v, std::uint64_t max, std::string_view type) {
  // max + 1.0 is the exclusive bound of the float check; for UINT64_MAX it rounds to 2^64 in
  // double.
  require_integer(v, 0.0, static_cast<double>(max) + 1.0, type);
  // A negative integer is refused here, before get<uint64_t> could wrap it to a huge value.
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) out_of_range(v, type);
  auto value = v.get<std::uint64_t>();
  if (value > max) out_of_range(v, type);
  return value;
}

std::int64_t read_signed(const Json& v, std::int64_t min, std::int64_t max, std::string_view type) {
  require_integer(v, static_cast<double>(min), static_cast<double>(max) + 1.0, type);
  // Values above INT64_MAX are stored unsigned and would wrap through get<int64_t>, so they are
  // compared as unsigned first.
  if (v.is_number_unsigned()) {
    auto value = v.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(max)) out_of_range(v, type);
    return static_cast<std::int64_t>(value);
  }
  auto value = v.get<std::int64_t>();
  if (value < min || value > max) out_of_range(v, type);
  return value;
}

double read_number(const Json& v) {
  require_number(v);
  return v.get<double>();
}

std::vector<std::string> read_strings(const Json& v) {
  return via_reader([&] { return v.get<std::vector<std::string>>(); });
}

std::shared_ptr<Channel> read_channel(const Json& v, const Invoke& call) {
  auto id = v.is_object() ? v.find(kChannelKey) : v.end();
  if (!v.is_object() || id == v.end())
    throw Mismatch("type must be a channel object, but is " + std::string(v.type_name()));
  // An id stored as unsigned or as a non-negative signed integer is accepted; floats and negative
  // numbers are refused.
  if (!id->is_number_unsigned() && !(id->is_number_integer() && id->get<std::int64_t>() >= 0))
    throw Mismatch("channel id must be a non-negative integer, but is " + id->dump());
  auto number = id->get<std::uint64_t>();
  // Without a lookup function every channel counts as not open.
  std::shared_ptr<Channel> channel = call.channel_lookup ? call.channel_lookup(number) : nullptr;
  if (!channel) throw Mismatch("channel " + std::to_string(number) + " is not open in the calling page");
  return channel;
}

}  // namespace args_detail
}  // namespace fw
