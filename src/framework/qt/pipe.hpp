#pragma once
// A loopback WebSocket server that carries raw bodies and raw answers between the command
// channel's private end and the program as binary frames, so bytes never go through text.
// Each web view's channel has a secret 256-bit token that only its private script world
// learns; a connection that does not name a live token is closed at once.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

class QWebSocketServer;
class QWebSocket;

namespace fw {

class Bridge;

class PipeServer : public QObject {
  Q_OBJECT
 public:
  explicit PipeServer(QObject* parent);
  bool listening() const;
  quint16 port() const;
  QString add(Bridge* bridge);  // returns the bridge's token
  void remove(const QString& token);

 private:
  void on_connection();
  QWebSocketServer* server_;
  QHash<QString, QPointer<Bridge>> bridges_;
};

// A raw frame: 4-byte little-endian length of a JSON head, the head, then the bytes.
QByteArray make_frame(const QByteArray& head, const char* data, qsizetype size);
bool split_frame(const QByteArray& frame, QByteArray& head, qsizetype& body_offset);

}  // namespace fw
