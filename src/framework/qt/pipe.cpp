/*
 * Runs the loopback WebSocket server for the binary pipe. add gives each Bridge a random token.
 * on_connection hands each incoming socket whose path names a live bridge and whose query carries
 * a doc to that bridge. make_frame and split_frame write and read the length-prefixed frames. The
 * token table is shared by add, remove and on_connection; a destroyed bridge reads as null through
 * its QPointer, so its connections are refused.
 */
#include "framework/qt/pipe.hpp"

#include <QRandomGenerator>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include "framework/qt/app.hpp"
#include "framework/qt/bridge.hpp"

namespace fw {

namespace {
// Upper bound on a frame's JSON head: split_frame rejects longer heads, and sockets allow this
// much on top of kMaxRawBody.
constexpr qsizetype kMaxHead = 64 * 1024;
}

PipeServer::PipeServer(QObject* parent)
    : QObject(parent), server_(new QWebSocketServer(QStringLiteral("fw"), QWebSocketServer::NonSecureMode, this)) {
  // Port 0 lets the system pick a free port, which port() reads back; listening() reports whether
  // the listen succeeded.
  server_->listen(QHostAddress::LocalHost, 0);
  connect(server_, &QWebSocketServer::newConnection, this, &PipeServer::on_connection);
}

bool PipeServer::listening() const { return server_->isListening(); }
quint16 PipeServer::port() const { return server_->serverPort(); }

QString PipeServer::add(Bridge* bridge) {
  quint32 words[8];
  // Eight 32-bit words from the system generator, each written as eight zero-padded hex digits,
  // make a 64-character token.
  QRandomGenerator::system()->fillRange(words);
  QString token;
  for (quint32 w : words) token += QStringLiteral("%1").arg(w, 8, 16, QLatin1Char('0'));
  bridges_.insert(token, bridge);
  return token;
}

void PipeServer::remove(const QString& token) { bridges_.remove(token); }

void PipeServer::on_connection() {
  while (QWebSocket* socket = server_->nextPendingConnection()) {
    // Parented to the server object, so each socket has an owner from the start.
    socket->setParent(this);
    socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(kMaxRawBody + kMaxHead));
    socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(kMaxRawBody + kMaxHead));
    const QUrl url = socket->requestUrl();
    // The token is the path without its leading slash: path "/T" with query "doc=D" gives token T
    // and document D.
    const QString token = url.path().mid(1);
    const QString document = QUrlQuery(url).queryItemValue(QStringLiteral("doc"));
    QPointer<Bridge> bridge = bridges_.value(token);
    // An empty token, an unknown or destroyed bridge, or a missing doc gets the socket closed at
    // once and scheduled for deletion.
    if (token.isEmpty() || !bridge || document.isEmpty()) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    bridge->attach_pipe(document, socket);
  }
}

QByteArray make_frame(const QByteArray& head, const char* data, qsizetype size) {
  QByteArray frame;
  frame.reserve(4 + head.size() + size);
  // The length is written least significant byte first: a 300-byte head gives the bytes 2C 01 00
  // 00.
  const auto n = static_cast<quint32>(head.size());
  const char length[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                          static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  frame.append(length, 4);
  frame.append(head);
  frame.append(data, size);
  return frame;
}

bool split_frame(const QByteArray& frame, QByteArray& head, qsizetype& body_offset) {
  if (frame.size() < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(frame.constData());
  // Only the top byte is widened to quint32 before shifting, because shifting it by 24 could
  // overflow int.
  const quint32 n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<quint32>(p[3]) << 24);
  // A head longer than kMaxHead, or longer than the frame holds, is rejected; the body is
  // everything after the head and may be empty.
  if (n > kMaxHead || 4 + static_cast<qsizetype>(n) > frame.size()) return false;
  head = frame.mid(4, n);
  body_offset = 4 + n;
  return true;
}

}  // namespace fw
