#include "app/file_chooser.hpp"

#include <QEventLoop>
#include <QGuiApplication>
#include <QWidget>
#include <memory>
#include <mutex>

#include "platform/file_chooser.hpp"
#include "platform/folders.hpp"

namespace kova {

namespace {

// The portal's filter for an accept list: its name patterns and media types.
std::vector<platform::FileFilter> portal_filters(const QStringList& accepted) {
  platform::FileFilter suitable;
  QStringList patterns;
  QStringList types;
  for (const QString& entry : accepted) {
    const QString item = entry.trimmed().toLower();
    if (item.startsWith(QLatin1Char('.')) && item.size() > 1) {
      suitable.patterns.push_back("*" + item.toStdString());
      patterns += QLatin1Char('*') + item;
    } else if (item.contains(QLatin1Char('/'))) {
      suitable.media_types.push_back(item.toStdString());
      types += item;
    }
  }
  // Named by what it holds: the name patterns first, then the media types.
  const QStringList shown = patterns + types;
  if (shown.isEmpty()) return {};
  suitable.name = "Suitable files (" + shown.join(QStringLiteral(", ")).toStdString() + ")";
  return {suitable, platform::FileFilter{"All files", {"*"}, {}}};
}

std::string parent_window_of(QWidget* window) {
  if (!window || QGuiApplication::platformName() != QLatin1String("xcb")) return {};
  return "x11:" + QString::number(window->winId(), 16).toStdString();
}

}  // namespace

std::optional<QStringList> choose_with_desktop(const fw::FileChoice& choice) {
  platform::FileChooserRequest request;
  request.title = choice.multiple ? "Open files" : "Open file";
  request.parent_window = parent_window_of(choice.window);
  request.folder = platform::downloads_or_home_folder();
  request.multiple = choice.multiple;
  request.filters = portal_filters(choice.accepted);

  struct Outcome {
    std::mutex mutex;
    std::optional<platform::FileChooserAnswer> answer;
  };
  auto outcome = std::make_shared<Outcome>();
  QEventLoop loop;
  {
    platform::PortalFileChooser chooser(std::move(request), [outcome, &loop](const platform::FileChooserAnswer& a) {
      {
        std::lock_guard lock(outcome->mutex);
        outcome->answer = a;
      }
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // Ends with the answer, or when the application quits (which ends every loop that runs).
    loop.exec();
  }  // a dialog still open closes here
  std::lock_guard lock(outcome->mutex);
  if (!outcome->answer) return QStringList();
  switch (outcome->answer->kind) {
    case platform::FileChooserAnswer::Kind::Unavailable:
      return std::nullopt;
    case platform::FileChooserAnswer::Kind::Cancelled:
      return QStringList();
    case platform::FileChooserAnswer::Kind::Chosen:
      break;
  }
  QStringList files;
  for (const auto& path : outcome->answer->files) files += QString::fromStdString(path.string());
  return files;
}

QString file_chooser_folder() { return QString::fromStdString(platform::downloads_or_home_folder().string()); }

}  // namespace kova
