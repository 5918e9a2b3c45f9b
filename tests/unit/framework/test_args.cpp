// Reading keyed arguments from a call, with the exact sentences a page receives on failure.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "framework/args.hpp"

namespace {

using fw::Json;

// Stands in for a page channel: it reports the id it was built with and answers every send with
// true without sending anything. A read can then resolve a channel id to it, and the test can show
// the result by that id alone.
class FakeChannel : public fw::Channel {
 public:
  explicit FakeChannel(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const override { return id_; }
  bool send_bytes(fw::Bytes) override { return true; }
  bool send_json(const Json&) override { return true; }

 private:
  std::uint64_t id_;
};

// Every reader hands back what it read as JSON, so that one table can hold every type.
Json as_json(const std::string& v) { return v; }
Json as_json(bool v) { return v; }
Json as_json(std::uint16_t v) { return v; }
Json as_json(std::uint32_t v) { return v; }
Json as_json(std::uint64_t v) { return v; }
Json as_json(std::int32_t v) { return v; }
// Widened to double so that a float read compares equal to a JSON double; the values used, 3 and
// 0.5, are exact in float.
Json as_json(float v) { return static_cast<double>(v); }
Json as_json(double v) { return v; }
Json as_json(const std::vector<std::string>& v) { return v; }
Json as_json(const Json& v) { return Json::array({"json", v}); }
// v is dereferenced without a check; in the table a channel read succeeds only when the lookup
// resolves id 7.
Json as_json(const std::shared_ptr<fw::Channel>& v) { return Json{{"channel", v->id()}}; }
template <class T>
Json as_json(const std::optional<T>& v) {
  return v ? as_json(*v) : Json("<none>");
}

using Read = std::function<Json(const fw::Invoke&)>;
// The key pointer is captured as is, so it must outlive the returned function; every use passes a
// string literal. as_json runs only after fw::arg returns, so a throwing read never reaches it.
template <class T>
Read read(const char* key) {
  return [key](const fw::Invoke& call) { return as_json(fw::arg<T>(call, key)); };
}

// ok chooses which member is compared: value when the read should succeed, error when it should
// throw. gives and fails leave the other one null or empty.
struct Outcome {
  bool ok;
  Json value;
  std::string error;
};
Outcome gives(Json value) { return {true, std::move(value), {}}; }
Outcome fails(std::string error) { return {false, nullptr, std::move(error)}; }

// command is copied into the call, so it appears in the error sentence. payload is either JSON
// arguments or raw bytes, and what only labels failure messages.
struct ArgCase {
  const char* what;
  const char* command;
  std::variant<Json, fw::Bytes> payload;
  Read reader;
  Outcome expect;
};

using Str = std::string;
using OptStr = std::optional<std::string>;
using Strings = std::vector<std::string>;
using ChannelPtr = std::shared_ptr<fw::Channel>;

// A JSON null as the whole payload, showing that an optional read treats arguments that are not an
// object as an absent key.
const Json kNull = nullptr;

// Each row runs its reader on a fresh call. For instance, {"cols": 70000} read as u16 throws
// "number 70000 is out of range for u16", while 65535, the top of u16, reads back as 65535.
TEST(Args, ReadsEachTypeOrAnswersTheExactSentence) {
  // Only that the payload holds bytes rather than JSON matters: it makes every keyed read fail,
  // even an optional one.
  const fw::Bytes body = {1, 2, 3};
  // The 2^64 row is parsed from text because no integer literal can hold it, and its sentence
  // prints the number as the double 1.8446744073709552e+19. The 3.0 row stays a float and is
  // refused as not an integer.
  const std::vector<ArgCase> cases = {
      {"text", "fm_list", Json{{"path", "/tmp"}}, read<Str>("path"), gives("/tmp")},
      {"extra keys are ignored", "fm_list", Json{{"path", "/x"}, {"junk", 1}}, read<Str>("path"), gives("/x")},
      {"missing key", "fm_list", Json::object(), read<Str>("path"),
       fails("invalid args `path` for command `fm_list`: command fm_list missing required key path")},
      {"arguments that are not an object", "fm_list", Json::array({"/tmp"}), read<Str>("path"),
       fails("invalid args `path` for command `fm_list`: command fm_list missing required key path")},
      {"wrong type", "fm_list", Json{{"path", 5}}, read<Str>("path"),
       fails("invalid args `path` for command `fm_list`: type must be string, but is number")},
      {"null for required text", "fm_list", Json{{"path", nullptr}}, read<Str>("path"),
       fails("invalid args `path` for command `fm_list`: type must be string, but is null")},
      {"bytes payload", "save_config", body, read<Str>("text"),
       fails("invalid args `text` for command `save_config`: command save_config expected a value for key text but "
             "the IPC call used a bytes payload")},
      {"bytes payload, optional key", "set_rain", body, read<OptStr>("rain"),
       fails("invalid args `rain` for command `set_rain`: command set_rain expected a value for key rain but the IPC "
             "call used a bytes payload")},
      {"optional absent", "set_rain", Json::object(), read<OptStr>("rain"), gives("<none>")},
      {"optional null", "shot_done", Json{{"id", "a"}, {"path", nullptr}}, read<OptStr>("path"), gives("<none>")},
      {"optional with args not an object", "set_rain", kNull, read<OptStr>("rain"), gives("<none>")},
      {"optional value", "set_rain", Json{{"rain", "light"}}, read<OptStr>("rain"), gives("light")},
      {"optional of the wrong type", "set_rain", Json{{"rain", true}}, read<OptStr>("rain"),
       fails("invalid args `rain` for command `set_rain`: type must be string, but is boolean")},
      {"bool", "set_close_to_tray", Json{{"enabled", false}}, read<bool>("enabled"), gives(false)},
      {"bool as text", "set_close_to_tray", Json{{"enabled", "true"}}, read<bool>("enabled"),
       fails("invalid args `enabled` for command `set_close_to_tray`: type must be boolean, but is string")},
      {"u16 in range", "terminal_resize", Json{{"cols", 80}}, read<std::uint16_t>("cols"), gives(80)},
      {"u16 top", "terminal_resize", Json{{"cols", 65535}}, read<std::uint16_t>("cols"), gives(65535)},
      {"u16 70000", "terminal_resize", Json{{"cols", 70000}}, read<std::uint16_t>("cols"),
       fails("invalid args `cols` for command `terminal_resize`: number 70000 is out of range for u16")},
      {"u16 -1", "terminal_resize", Json{{"cols", -1}}, read<std::uint16_t>("cols"),
       fails("invalid args `cols` for command `terminal_resize`: number -1 is out of range for u16")},
      {"u16 fraction", "terminal_resize", Json{{"rows", 1.5}}, read<std::uint16_t>("rows"),
       fails("invalid args `rows` for command `terminal_resize`: number 1.5 is not an integer")},
      {"u16 as text", "terminal_resize", Json{{"rows", "24"}}, read<std::uint16_t>("rows"),
       fails("invalid args `rows` for command `terminal_resize`: type must be number, but is string")},
      {"u32 top", "set_unread", Json{{"count", 4294967295u}}, read<std::uint32_t>("count"), gives(4294967295u)},
      {"u32 above", "set_unread", Json{{"count", 4294967296u}}, read<std::uint32_t>("count"),
       fails("invalid args `count` for command `set_unread`: number 4294967296 is out of range for u32")},
      {"u64 top", "download_path", Json{{"id", UINT64_MAX}}, read<std::uint64_t>("id"), gives(UINT64_MAX)},
      {"u64 negative", "tab_move", Json{{"id", "a"}, {"index", -3}}, read<std::uint64_t>("index"),
       fails("invalid args `index` for command `tab_move`: number -3 is out of range for u64")},
      {"u64 beyond 2^64", "download_path", Json::parse(R"({"id": 18446744073709551616})"), read<std::uint64_t>("id"),
       fails("invalid args `id` for command `download_path`: number 1.8446744073709552e+19 is out of range for u64")},
      {"u16 negative float", "terminal_resize", Json{{"cols", -2.5}}, read<std::uint16_t>("cols"),
       fails("invalid args `cols` for command `terminal_resize`: number -2.5 is out of range for u16")},
      {"u64 written as a float", "download_path", Json::parse(R"({"id": 3.0})"), read<std::uint64_t>("id"),
       fails("invalid args `id` for command `download_path`: number 3.0 is not an integer")},
      {"i32 bottom", "tab_cycle", Json{{"step", INT32_MIN}}, read<std::int32_t>("step"), gives(INT32_MIN)},
      {"i32 top", "tab_cycle", Json{{"step", INT32_MAX}}, read<std::int32_t>("step"), gives(INT32_MAX)},
      {"i32 below", "tab_cycle", Json{{"step", -2147483649LL}}, read<std::int32_t>("step"),
       fails("invalid args `step` for command `tab_cycle`: number -2147483649 is out of range for i32")},
      {"i32 above", "tab_cycle", Json{{"step", 2147483648u}}, read<std::int32_t>("step"),
       fails("invalid args `step` for command `tab_cycle`: number 2147483648 is out of range for i32")},
      {"list of text", "fm_remove", Json{{"paths", {"/a", "/b"}}}, read<Strings>("paths"),
       gives(Json::array({"/a", "/b"}))},
      {"empty list", "fm_remove", Json{{"paths", Json::array()}}, read<Strings>("paths"), gives(Json::array())},
      {"list with a number", "fm_remove", Json{{"paths", {"/a", 1}}}, read<Strings>("paths"),
       fails("invalid args `paths` for command `fm_remove`: type must be string, but is number")},
      {"text where a list belongs", "fm_remove", Json{{"paths", "/a"}}, read<Strings>("paths"),
       fails("invalid args `paths` for command `fm_remove`: type must be array, but is string")},
      {"f32 from an integer", "mixer_set", Json{{"volume", 3}}, read<std::optional<float>>("volume"), gives(3.0)},
      {"f32 from a fraction", "mixer_set", Json{{"volume", 0.5}}, read<float>("volume"), gives(0.5)},
      {"f64 from a negative integer", "flyout_resize", Json{{"height", -7}}, read<double>("height"), gives(-7.0)},
      {"f64 as text", "flyout_resize", Json{{"height", "1"}}, read<double>("height"),
       fails("invalid args `height` for command `flyout_resize`: type must be number, but is string")},
      {"JSON value passes through", "set_scheme", Json{{"scheme", {{"b", {1, nullptr}}, {"a", "x"}}}},
       read<Json>("scheme"), gives(Json::array({"json", {{"a", "x"}, {"b", {1, nullptr}}}}))},
      {"JSON null is a value", "music_state", Json{{"state", nullptr}}, read<Json>("state"),
       gives(Json::array({"json", nullptr}))},
      {"JSON value still required", "music_state", Json::object(), read<Json>("state"),
       fails("invalid args `state` for command `music_state`: command music_state missing required key state")},
      {"channel", "terminal_start", Json{{"output", {{"__fwChannel", 7}}}}, read<ChannelPtr>("output"),
       gives(Json{{"channel", 7}})},
      {"unknown channel", "terminal_start", Json{{"output", {{"__fwChannel", 8}}}}, read<ChannelPtr>("output"),
       fails("invalid args `output` for command `terminal_start`: channel 8 is not open in the calling page")},
      {"channel id not a number", "terminal_start", Json{{"output", {{"__fwChannel", "7"}}}},
       read<ChannelPtr>("output"),
       fails("invalid args `output` for command `terminal_start`: channel id must be a non-negative integer, but is "
             "\"7\"")},
      {"channel as text", "terminal_start", Json{{"output", "7"}}, read<ChannelPtr>("output"),
       fails("invalid args `output` for command `terminal_start`: type must be a channel object, but is string")},
      {"object without the channel key", "terminal_start", Json{{"output", {{"id", 7}}}}, read<ChannelPtr>("output"),
       fails("invalid args `output` for command `terminal_start`: type must be a channel object, but is object")},
  };

  // One open channel, id 7, serves every row. The lookup returns null for any other id, so
  // {"__fwChannel": 8} is reported as not open in the calling page.
  auto channel = std::make_shared<FakeChannel>(7);
  for (const auto& c : cases) {
    fw::Invoke call;
    call.command = c.command;
    call.payload = c.payload;
    // Captures channel by reference; it lives until the test ends, longer than any call built in
    // the loop.
    call.channel_lookup = [&](std::uint64_t id) -> std::shared_ptr<fw::Channel> {
      return id == channel->id() ? channel : nullptr;
    };
    try {
      Json got = c.reader(call);
      // A read that returns where a sentence was due fails here with the value it read. The value
      // is compared only on the expected path, so a wrong path reports one failure, not two.
      EXPECT_TRUE(c.expect.ok) << c.what << ": read " << got.dump() << " instead of failing";
      if (c.expect.ok) {
        EXPECT_EQ(got, c.expect.value) << c.what;
      }
    } catch (const fw::InvalidArgs& e) {
      // Likewise, a throw where a value was due fails with the thrown sentence.
      EXPECT_FALSE(c.expect.ok) << c.what << ": failed with " << e.what();
      if (!c.expect.ok) {
        EXPECT_EQ(std::string(e.what()), c.expect.error) << c.what;
      }
    }
  }
}

// No channel_lookup is set, and the read must still end in InvalidArgs, so without a lookup every
// channel id counts as not open.
TEST(Args, ChannelWithoutALookupIsNotOpen) {
  fw::Invoke call;
  call.command = "terminal_start";
  call.payload = Json{{"output", {{"__fwChannel", 1}}}};
  EXPECT_THROW(fw::arg<ChannelPtr>(call, "output"), fw::InvalidArgs);
}

// The error keeps command, key and reason apart; the table's what() text joins them as "invalid
// args `key` for command `command`: reason".
TEST(Args, InvalidArgsKeepsItsParts) {
  fw::Invoke call;
  call.command = "fm_list";
  call.payload = Json{{"path", 5}};
  try {
    fw::arg<std::string>(call, "path");
    FAIL() << "read a number as text";
  } catch (const fw::InvalidArgs& e) {
    EXPECT_EQ(e.command(), "fm_list");
    EXPECT_EQ(e.key(), "path");
    EXPECT_EQ(e.reason(), "type must be string, but is number");
  }
}

}  // namespace
