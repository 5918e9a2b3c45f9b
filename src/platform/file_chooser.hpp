#pragma once
// The desktop's own file chooser: the file chooser portal (org.freedesktop.portal.FileChooser on
// the session bus), which shows the desktop's dialog, in the desktop's look and its light or dark
// setting. OpenFile answers with a request object at once; the user's choice comes later as that
// object's Response signal.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kova::platform {

// One entry of the dialog's file type list: file name patterns ("*.conf") and media types
// ("text/plain", "image/*").
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
  std::vector<std::string> media_types;
};

struct FileChooserRequest {
  std::string title;
  // The window the dialog belongs to, as the portal names it: "x11:" and the X window's id in
  // hexadecimal; empty for none.
  std::string parent_window;
  // The folder the dialog opens in.
  std::filesystem::path folder;
  bool multiple = false;
  // The first is the one shown at first.
  std::vector<FileFilter> filters;
};

struct FileChooserAnswer {
  enum class Kind {
    Chosen,       // files: the chosen files (local paths)
    Cancelled,    // the user closed the dialog without a choice
    Unavailable,  // no portal answered, or it offers no file chooser: reason says what failed
  };
  Kind kind = Kind::Unavailable;
  std::vector<std::filesystem::path> files;
  std::string reason;
};

// The local paths of the portal's file: URIs; other URIs are left out.
std::vector<std::filesystem::path> local_paths_of(const std::vector<std::string>& uris);

// One question to the portal, asked on a thread of its own.
class PortalFileChooser {
 public:
  // Asks at once; `done` runs once, on the chooser's thread, with the answer. It is not called
  // when the chooser is destroyed before the answer came.
  PortalFileChooser(FileChooserRequest request, std::function<void(const FileChooserAnswer&)> done);
  // Closes a dialog that is still open and waits for the thread.
  ~PortalFileChooser();
  PortalFileChooser(const PortalFileChooser&) = delete;
  PortalFileChooser& operator=(const PortalFileChooser&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kova::platform
