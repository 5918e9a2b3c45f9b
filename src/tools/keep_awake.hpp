#pragma once
// Keep-awake: while it is on, the system does not go to sleep when the machine is idle (the screen
// may still turn off). It starts off at every start and is not remembered.
namespace kova::tools {

inline constexpr const char* kCantKeepAwake = "Can't keep the computer awake here.";

// Switches keep-awake on when it is off and off when it is on. Switching on takes a sleep
// inhibitor from the desktop's services; when none grants one it throws
// CommandError(kCantKeepAwake) and keep-awake stays off. Switching off hands the inhibitor back.
// Each bus call waits at most 2 s, and a switch on may make several: never call it on the GUI
// thread. Calls from several threads are taken one after the other. It sends nothing to the
// pages: the caller tells the flyout the new state.
void toggle_keep_awake();

// True while an inhibitor is held. Never waits for a toggle in progress.
bool keep_awake_on();

}  // namespace kova::tools
