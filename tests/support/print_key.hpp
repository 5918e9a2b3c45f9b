#pragma once
// Another X client that holds the PrintScreen key (with any modifiers) while the object lives, as
// a desktop's own screenshot tool does: kova, started meanwhile, runs without the key.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace kova::test {

class PrintKeyHeldByOther {
 public:
  PrintKeyHeldByOther() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("no X display");
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    if (!map) throw std::runtime_error("no keyboard mapping");
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    const int per = map->keysyms_per_keycode;
    for (int i = 0; per > 0 && i < xcb_get_keyboard_mapping_keysyms_length(map) / per; ++i)
      if (syms[i * per] == kPrint) {
        xcb_grab_key(c_, 0, root, XCB_MOD_MASK_ANY, static_cast<xcb_keycode_t>(setup->min_keycode + i),
                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        held_ = true;
      }
    std::free(map);
    if (!held_) throw std::runtime_error("the keyboard has no PrintScreen key");
    // The grab is in place once the server has answered a request sent after it.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~PrintKeyHeldByOther() { xcb_disconnect(c_); }
  PrintKeyHeldByOther(const PrintKeyHeldByOther&) = delete;
  PrintKeyHeldByOther& operator=(const PrintKeyHeldByOther&) = delete;

  // The sentence kova says once on standard error when it starts without the key.
  static constexpr const char* kKovaSays = "PrintScreen: another program holds the key, so kova runs without it.\n";

 private:
  static constexpr xcb_keysym_t kPrint = 0xff61;
  xcb_connection_t* c_ = nullptr;
  bool held_ = false;
};

}  // namespace kova::test
