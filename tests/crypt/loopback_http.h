// The CRL server of the revocation tests: qvtest's loopback HTTP server with
// a handler that answers GET by path with replies a real server would give
// and ones a slow or hostile one would. Stopped (and its threads joined) on
// destruction.
#pragma once

#include "support/http_servers.h"
#include "support/revocation_pki.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace crypttest {

class LoopbackHttp {
public:
    struct Reply {
        Reply(int status_ = 200, std::vector<unsigned char> body_ = {}, bool sendLength_ = true, int stallMs_ = 0,
              std::string location_ = {})
            : status(status_), body(std::move(body_)), sendLength(sendLength_), stallMs(stallMs_),
              location(std::move(location_))
        {
        }
        int status = 200;
        std::vector<unsigned char> body;
        bool sendLength = true;   // false: the body ends when the connection closes
        int stallMs = 0;          // after the headers, wait this long before the body
        std::string location;     // a Location header, for redirects
    };

    LoopbackHttp();
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    int port() const { return static_cast<int>(m_server.port()); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
    // What GET `path` answers; unknown paths get 404.
    void Serve(const std::string& path, Reply reply);
    // How many requests for `path` arrived.
    int Hits(const std::string& path) const;

private:
    bool Answer(int fd, const qvtest::HttpRequestSeen& request);

    mutable std::mutex m_mutex;
    std::map<std::string, Reply> m_replies;
    std::map<std::string, int> m_hits;
    // Last: its destructor joins the handlers that use the maps above.
    qvtest::LoopbackHttpServer m_server;
};

using qvtest::DeadPort;

// A loopback port that takes connections (the kernel completes them) and
// never answers: nobody accepts them until `TakeConnections`, which counts
// and closes the ones that arrived since the last call.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int TakeConnections();

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace crypttest
