/*
 * Runs a small HTTP server on its own thread, where a Core object owns the sockets and timers. The
 * constructor moves Core there and blocks until it has tried to listen; after that a request
 * passes from accept through parseHead and noteRequest to the handler, and respond writes the
 * answer whole, cut short or stalled. The recorded paths are shared with the test thread under a
 * mutex and the in-flight counters are atomics.
 */
#include "testhttpserver.h"

#include "threadhandover.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <stdexcept>

namespace testsupport {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Parses the request head once it is complete; false while more bytes are needed.
bool parseHead(const QByteArray& buffer, HttpRequest* request)
{
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    // Splitting at the newline leaves a carriage return on the lines, which trimmed() removes.
    // value() gives an empty array for a missing part, so a malformed request line yields an empty
    // method or path and not an out-of-range access.
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request->method = first.value(0);
    request->path = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        // A line without a colon or with an empty name is skipped; a repeated header keeps its
        // last value.
        if (colon > 0)
            request->headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    return true;
}

}  // namespace

struct TestHttpServer::Core : QObject
{
    TestHttpServer* owner;
    QTcpServer* server = nullptr;  // made on the server thread, child of this
    // The entries turn null when their socket is deleted, so a client that hung up first leaves no
    // dangling pointer.
    QList<QPointer<QTcpSocket>> stalled;

    explicit Core(TestHttpServer* o) : owner(o) {}

    // Runs on the server thread so that the server and its sockets belong to it. If listening
    // fails, m_port stays 0, which the constructor turns into an exception.
    void start()
    {
        server = new QTcpServer(this);
        if (!server->listen(QHostAddress::LocalHost, 0))
            return;
        owner->m_port = server->serverPort();
        connect(server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server->nextPendingConnection())
                accept(socket);
        });
    }

    void accept(QTcpSocket* socket)
    {
        // State of one connection, shared by both lambdas: buffer collects a head that arrives in
        // pieces, answered keeps later bytes from starting a second answer, and counted makes
        // disconnected lower m_inFlight only for a request that raised it.
        auto buffer = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        auto counted = std::make_shared<bool>(false);
        connect(socket, &QTcpSocket::readyRead, this, [=] {
            buffer->append(socket->readAll());
            if (*answered)
                return;
            HttpRequest request;
            if (!parseHead(*buffer, &request))
                return;
            *answered = true;
            *counted = true;
            owner->noteRequest(request.path);
            const HttpResponse response = owner->m_handler(request);
            if (response.delayMs > 0) {
                // The client may hang up during the delay; the guard is null once the socket is
                // deleted, and the answer is dropped.
                QPointer<QTcpSocket> guard(socket);
                QTimer::singleShot(response.delayMs, this, [=] {
                    if (guard)
                        respond(guard, response);
                });
            } else {
                respond(socket, response);
            }
        });
        connect(socket, &QTcpSocket::disconnected, this, [=] {
            if (*counted) {
                *counted = false;
                --owner->m_inFlight;
            }
            socket->deleteLater();
        });
    }

    void respond(QTcpSocket* socket, const HttpResponse& response)
    {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                          reasonPhrase(response.status) + "\r\n";
        // For a five-byte body, -1 announces 5, a declaredLength of 10 announces 10, and -2 leaves
        // the header out, so only the close marks the end.
        if (response.declaredLength != -2) {
            const qint64 length = response.declaredLength >= 0 ? response.declaredLength : response.body.size();
            head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        }
        head += "Connection: close\r\n";
        for (const auto& h : response.headers)
            head += h.first + ": " + h.second + "\r\n";
        head += "\r\n";
        socket->write(head);

        // Tested first, so stallAfter wins when closeAfter is set too.
        if (response.stallAfter >= 0) {
            socket->write(response.body.left(response.stallAfter));
            socket->flush();
            stalled.append(socket);
            return;
        }
        if (response.closeAfter >= 0) {
            socket->write(response.body.left(response.closeAfter));
            socket->flush();
            socket->disconnectFromHost();
            return;
        }
        socket->write(response.body);
        // Closes only after the buffered bytes have been written, whereas abort() would discard
        // them.
        socket->disconnectFromHost();
    }

    void dropStalled()
    {
        for (const auto& s : stalled)
            if (s)
                s->abort();
        stalled.clear();
    }

    void stop()
    {
        server->close();
        // Sockets from nextPendingConnection are children of the server, so this finds the open
        // ones, stalled or not.
        for (QTcpSocket* s : server->findChildren<QTcpSocket*>())
            s->abort();
        dropStalled();
    }
};

TestHttpServer::TestHttpServer(Handler handler) : m_handler(std::move(handler))
{
    m_thread = new QThread;
    m_thread->setObjectName("TestHttpServer");
    m_thread->start();
    m_core = new Core(this);
    m_core->moveToThread(m_thread);
    // The blocking calls' arguments lie on this thread's stack and are read
    // on the server's; the marks order that before this thread goes on.
    QMetaObject::invokeMethod(m_core, [this] { m_core->start(); handOver(this); },
                              Qt::BlockingQueuedConnection);
    takeOver(this);
    if (m_port == 0)
        throw std::runtime_error("test HTTP server could not listen on 127.0.0.1");
}

TestHttpServer::~TestHttpServer()
{
    // Core is deleted on the thread it lives on, and while that thread's event loop still runs;
    // quit() comes after.
    QMetaObject::invokeMethod(m_core, [this] { m_core->stop(); delete m_core; handOver(this); },
                              Qt::BlockingQueuedConnection);
    takeOver(this);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

QString TestHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

void TestHttpServer::noteRequest(const QByteArray& path)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paths.append(path);
    }
    const int now = ++m_inFlight;
    int seen = m_maxInFlight.load();
    // A failed exchange reloads seen. With now 3 and seen 2 the loop stores 3; if another value of
    // 4 got in first, it stops and leaves that.
    while (now > seen && !m_maxInFlight.compare_exchange_weak(seen, now)) {
    }
}

int TestHttpServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paths.size();
}

int TestHttpServer::requestCount(const QByteArray& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paths.count(path);
}

QList<QByteArray> TestHttpServer::requestedPaths() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paths;
}

// Waits for the server thread, so calling it from the handler, which runs on that thread, would
// deadlock.
void TestHttpServer::dropStalled()
{
    QMetaObject::invokeMethod(m_core, [this] { m_core->dropStalled(); }, Qt::BlockingQueuedConnection);
}

TestHttpServer::Handler TestHttpServer::files(const QHash<QByteArray, QByteArray>& byPath)
{
    return [byPath](const HttpRequest& request) {
        const auto it = byPath.constFind(request.path);
        return it == byPath.constEnd() ? HttpResponse::notFound() : HttpResponse::ok(it.value());
    };
}

}  // namespace testsupport
