// A small HTTP/1.1 server on 127.0.0.1 for tests. It runs on a thread of its
// own, so it keeps answering while the test thread blocks or spins its own
// event loop. Every response closes its connection ("Connection: close"), so
// one connection carries exactly one request.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace testsupport {

struct HttpRequest
{
    QByteArray method;
    QByteArray path;                       // as sent, query included
    QMap<QByteArray, QByteArray> headers;  // names in lower case
};

struct HttpResponse
{
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    qint64 declaredLength = -1;  // Content-Length to announce; -1: body size; -2: none
    qint64 stallAfter = -1;      // send this many body bytes, then go silent (connection stays open)
    qint64 closeAfter = -1;      // send this many body bytes, then close the connection
    int delayMs = 0;             // wait this long before answering

    static HttpResponse ok(const QByteArray& body) { HttpResponse r; r.body = body; return r; }
    static HttpResponse notFound() { HttpResponse r; r.status = 404; r.body = "not found"; return r; }
    static HttpResponse redirect(const QByteArray& location)
    {
        HttpResponse r;
        r.status = 302;
        r.headers.append({"Location", location});
        return r;
    }
};

class TestHttpServer
{
public:
    // The handler runs on the server's thread: it must be thread-safe.
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    explicit TestHttpServer(Handler handler);
    ~TestHttpServer();

    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    quint16 port() const { return m_port; }
    QString baseUrl() const;  // "http://127.0.0.1:PORT"

    // Counters over the server's life.
    int requestCount() const;
    int requestCount(const QByteArray& path) const;
    QList<QByteArray> requestedPaths() const;  // in arrival order
    int inFlight() const { return m_inFlight.load(); }
    int maxInFlight() const { return m_maxInFlight.load(); }

    // Closes (resets) every connection that is currently stalled. Note: Qt's
    // network access may then finish the reply with NoError and a short body.
    void dropStalled();

    // A handler that serves a fixed set of paths and answers 404 otherwise.
    static Handler files(const QHash<QByteArray, QByteArray>& byPath);

    struct Core;  // lives on the server thread

private:
    friend struct Core;
    void noteRequest(const QByteArray& path);

    Handler m_handler;
    QThread* m_thread = nullptr;
    Core* m_core = nullptr;
    quint16 m_port = 0;
    mutable std::mutex m_mutex;
    QList<QByteArray> m_paths;
    std::atomic<int> m_inFlight{0};
    std::atomic<int> m_maxInFlight{0};
};

}  // namespace testsupport
