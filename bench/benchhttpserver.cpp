/*
 * Accepts loopback TCP connections on one thread and hands each to a worker thread, which parses
 * requests, looks the path up in the caller's map and sends the reply. The workers share that map
 * without a lock, as they only read it. Counters are atomics, while the per-path times, the worker
 * list and the open descriptors sit behind one mutex. Shutdown runs in the opposite order to
 * startup: the accept thread ends first, then the workers.
 */
#include "benchhttpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>

namespace {

// Writes all of head and body; false when the peer went away.
bool sendAll(int fd, const std::string& head, const std::string* body)
{
    size_t headDone = 0;
    size_t bodyDone = 0;
    // A null body counts as zero bytes, so only the head goes out.
    const size_t bodySize = body ? body->size() : 0;
    while (headDone < head.size() || bodyDone < bodySize) {
        iovec parts[2];
        int n = 0;
        if (headDone < head.size()) {
            parts[n].iov_base = const_cast<char*>(head.data() + headDone);
            parts[n].iov_len = head.size() - headDone;
            ++n;
        }
        if (bodyDone < bodySize) {
            parts[n].iov_base = const_cast<char*>(body->data() + bodyDone);
            parts[n].iov_len = bodySize - bodyDone;
            ++n;
        }
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = size_t(n);
        // MSG_NOSIGNAL makes a closed peer show up as an error return here instead of a SIGPIPE
        // that would end the process.
        const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A short write is charged to the head first, then to the body. With a 100-byte head and
        // 150 bytes sent, headDone becomes 100 and bodyDone 50, and the next round sends the body
        // from offset 50.
        size_t left = size_t(sent);
        const size_t fromHead = std::min(left, head.size() - headDone);
        headDone += fromHead;
        left -= fromHead;
        bodyDone += left;
    }
    return true;
}

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool asksToClose(const std::string& head)
{
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    // The leading line break ties the match to the start of a header line, so the same words
    // inside a path or a value don't count.
    return lower.find("\r\nconnection: close") != std::string::npos;
}

} // namespace

BenchHttpServer::BenchHttpServer(const std::unordered_map<std::string, std::string>* files)
    : m_files(files)
{
}

BenchHttpServer::~BenchHttpServer()
{
    stop();
}

bool BenchHttpServer::start()
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(m_listenFd, 128) != 0
        || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_port = ntohs(address.sin_port);
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void BenchHttpServer::stop()
{
    // Makes a call before start, or a second one such as the destructor's after an explicit stop,
    // do nothing.
    if (m_listenFd < 0)
        return;
    m_stopping = true;
    ::shutdown(m_listenFd, SHUT_RDWR);
    // Once this thread has ended, no further worker or descriptor can be added, so the lists taken
    // below are complete.
    m_acceptThread.join();
    ::close(m_listenFd);
    m_listenFd = -1;
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Shutdown wakes workers blocked in recv or sendmsg but leaves the closing to them, as
        // each worker closes its own descriptor.
        for (int fd : m_openFds)
            ::shutdown(fd, SHUT_RDWR);
        // The threads are moved out and joined without the lock, because each worker takes the
        // same mutex before it ends; joining under it would deadlock.
        workers.swap(m_workers);
    }
    for (std::thread& t : workers)
        t.join();
}

void BenchHttpServer::resetCounters()
{
    m_requests = 0;
    m_connections = 0;
    // Connections that are still open count towards the new peak, so it starts from their number,
    // not from zero.
    m_maxOpen = m_open.load();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_times.clear();
}

std::unordered_map<std::string, BenchHttpServer::Times> BenchHttpServer::times() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_times;
}

void BenchHttpServer::acceptLoop()
{
    while (!m_stopping) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ++m_connections;
        const int open = ++m_open;
        int seen = m_maxOpen.load();
        // Raises the peak without a lock. A failed exchange reloads seen, so the loop ends once
        // this value is stored or another thread has stored one at least as high.
        while (open > seen && !m_maxOpen.compare_exchange_weak(seen, open)) {
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openFds.push_back(fd);
        m_workers.emplace_back([this, fd] { serve(fd); });
    }
}

void BenchHttpServer::serve(int fd)
{
    std::string buffer;
    char chunk[16384];
    bool open = true;
    while (open && !m_stopping) {
        // Bytes left from the previous round are searched before reading more, so requests sent
        // back to back are answered in order.
        const size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            buffer.append(chunk, size_t(n));
            continue;
        }
        const long long arrived = nowNs();
        // Keeps the line break of the last header and drops the blank line. The erase takes all
        // four bytes of the terminator, leaving the buffer at the next request.
        const std::string head = buffer.substr(0, end + 2);
        buffer.erase(0, end + 4);
        ++m_requests;
        const size_t firstSpace = head.find(' ');
        const size_t secondSpace = head.find(' ', firstSpace + 1);
        const std::string method = head.substr(0, firstSpace);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4,
        // "/a". Without two spaces the path is empty.
        const std::string path = firstSpace == std::string::npos || secondSpace == std::string::npos
                                     ? std::string()
                                     : head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        const bool close = asksToClose(head);
        const auto it = method == "GET" ? m_files->find(path) : m_files->end();
        static const std::string notFound = "not found";
        const std::string* body = it == m_files->end() ? &notFound : &it->second;
        std::string reply = it == m_files->end() ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 200 OK\r\n";
        reply += "Content-Type: application/octet-stream\r\nContent-Length: ";
        reply += std::to_string(body->size());
        reply += close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
        open = sendAll(fd, reply, body) && !close;
        const long long sent = nowNs();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_times[path] = Times{arrived, sent};
        }
    }
    {
        // The descriptor leaves the list before it is closed; otherwise stop could shut down an
        // unrelated one that had been given the same number.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openFds.erase(std::remove(m_openFds.begin(), m_openFds.end(), fd), m_openFds.end());
    }
    --m_open;
    ::close(fd);
}
