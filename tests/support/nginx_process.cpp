// nginx_process.cpp - the appliance's web server in a temporary root.
#include "nginx_process.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "child_process.h"
#include "firmware_maker.h"
#include "loopback.h"

namespace tavixtest {

namespace {

// Runs a real nginx as a child process in a temporary root and talks to it as an HTTP client.
// start picks two ports, has writeConfig fill in the configuration, forks, and polls until the
// child holds both ports; stop ends it. On the client side HttpSend opens a TLS connection and
// records its SSL object in g_connections under the descriptor, where HttpReadReply,
// HttpReplyArrived and HttpClose find it again, so a test carries only an int. The client trusts
// the same PEM text that writeConfig gives to the server.
constexpr const char* kNginx = "/usr/sbin/nginx";

// A file that cannot be opened gives "", which writeConfig takes as a failure.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void ReplaceAll(std::string& text, const std::string& word, const std::string& value) {
    // The search goes on behind the inserted value, so a value that contains the word is not
    // replaced again and the loop ends.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
        text.replace(at, word.size(), value);
}

bool Accepts(int port) {
    int fd = ConnectLoopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// Whether the process holds the socket that listens on 127.0.0.1:port. A
// port picked as free can be taken by another test's server before this one
// binds it; then it accepts, but not for us.
bool ListensOn(pid_t pid, int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::string inode;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
        // The two queue sizes are joined by a colon, and so are the timer and its expiry, so each
        // pair is one word here and the inode is the tenth.
        if (!(fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node))
            continue;
        // 0A is the listening state. Connections made to the port, such as the probes of Accepts,
        // show the same local address in other states.
        if (address == local && state == "0A") inode = node;
    }
    if (inode.empty()) return false;
    const std::string want = "socket:[" + inode + "]";
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    // Numbers that are not open fail in readlink and are skipped; the search covers descriptors
    // below 1024.
    for (int fd = 0; fd < 1024; ++fd) {
        char target[64];
        const std::string link = fdDir + "/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (want == target) return true;
    }
    return false;
}

constexpr const char* kCertificate = "/var/keys/cherokee-sha256.pem";

// The client side of every TLS connection: trusts only the test web
// server's certificate, and only for the address the connections go to.
SSL_CTX* ClientContext() {
    // Built once, on first use, and kept for the life of the process. If SSL_CTX_new fails, the
    // null is kept too and HttpSend returns -1 from then on.
    static SSL_CTX* const context = [] {
        const std::string& pem = TestWebServerPem();
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      BIO_free);
        // The PEM reader skips blocks of other kinds, so the private key in the same text does not
        // get in the way.
        std::unique_ptr<X509, decltype(&X509_free)> certificate(
            bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) return ctx;
        // The store takes its own reference, so the local one may be released. Without a
        // certificate the store stays empty and the handshakes fail in verification.
        if (certificate) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), certificate.get());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), "127.0.0.1");
        return ctx;
    }();
    return context;
}

// The TLS state of each descriptor that HttpSend returned. A descriptor
// that a test closed itself leaves its entry until the number comes back.
std::mutex g_connectionsMutex;
// Each entry owns its SSL object. The mutex guards the map only: a pointer from ConnectionOf is
// used after the lock is released, so a descriptor must not be closed by one thread while another
// reads from it.
std::map<int, SSL*> g_connections;

SSL* ConnectionOf(int fd) {
    std::lock_guard lock(g_connectionsMutex);
    auto it = g_connections.find(fd);
    return it == g_connections.end() ? nullptr : it->second;
}

// SSL_free leaves the socket open, because SSL_set_fd attaches it without ownership. HttpSend
// relies on this when it drops a stale entry whose number now belongs to its new connection.
void ForgetConnection(int fd) {
    std::lock_guard lock(g_connectionsMutex);
    auto it = g_connections.find(fd);
    if (it == g_connections.end()) return;
    SSL_free(it->second);
    g_connections.erase(it);
}

// While it lives, writes of this thread to a peer that has closed fail
// without a SIGPIPE for the process, as MSG_NOSIGNAL does for plain sends.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was already pending is not ours, so the destructor must leave it pending.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHeld() {
        sigset_t pending;
        sigpending(&pending);
        // The signal is taken off the queue before the old mask returns; the other way round it
        // would be delivered at that moment. The zero timeout keeps sigtimedwait from waiting.
        if (sigismember(&pending, SIGPIPE) == 1 && !wasPending_) {
            timespec now{};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipe_, old_;
    bool wasPending_ = false;
};

// Reads until the peer ends the connection or the time is up. read gives
// bytes (> 0), 0 at a clean end, -1 after an error, or -2 when it must wait
// for the socket. True at a clean end.
template <typename Read>
bool ReadToEnd(int fd, std::chrono::milliseconds timeout, std::string& all, Read read) {
    // One deadline covers the whole reply. It is looked at only when the socket has nothing to
    // give, so bytes already there are still collected after it has passed, and all keeps a
    // partial reply.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[16384];
    for (;;) {
        const long r = read(buffer, sizeof buffer);
        if (r > 0) {
            all.append(buffer, static_cast<size_t>(r));
            continue;
        }
        if (r != -2) return r == 0;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
}

HttpResult ParseReply(const std::string& all, bool complete) {
    HttpResult result;
    result.complete = complete;
    size_t end = all.find("\r\n\r\n");
    // Without a blank line end is npos and the whole text counts as headers. Otherwise the block
    // ends before the last header's line break.
    result.headers = all.substr(0, end);
    if (end != std::string::npos) result.body = all.substr(end + 4);
    // The code starts at offset 9: "HTTP/1.1 301 Moved" is read from "301 Moved" and gives 301.
    if (all.compare(0, 5, "HTTP/") == 0 && all.size() > 12) result.status = std::atoi(all.c_str() + 9);
    return result;
}

}  // namespace

// The exception is turned into "" inside the initializer, so a failure is remembered; a throwing
// initializer would run again on the next call.
const std::string& TestWebServerPem() {
    static const std::string pem = [] {
        try {
            return MakeTestCertificatePem();
        } catch (const std::exception&) {
            return std::string();
        }
    }();
    return pem;
}

// Only a reference is kept, so the root must outlive this object.
NginxProcess::NginxProcess(const TempRoot& root) : root_(root) {}

NginxProcess::~NginxProcess() { stop(); }

// Needs port_ and httpPort_ set. start calls it anew for each attempt, which overwrites the files
// with the new ports.
bool NginxProcess::writeConfig() {
    const std::string source = std::string(TAVIX_SOURCE_DIR) + "/veltro/nginx/";
    std::string config = ReadText(source + "nginx.conf.in");
    std::string params = ReadText(source + "veltro_params.conf");
    if (config.empty() || params.empty()) return false;
    std::string user;
    // For any other user the text stays empty and @USER@ just disappears from the configuration.
    if (geteuid() == 0) {
        // Workers of a root master would switch to "nobody"; keep them as
        // the test's own user, who owns the socket's group.
        passwd* pw = getpwuid(geteuid());
        group* gr = getgrgid(getegid());
        if (!pw || !gr) return false;
        user = std::string("user ") + pw->pw_name + " " + gr->gr_name + ";";
    }
    ReplaceAll(config, "@USER@", user);
    ReplaceAll(config, "error.log warn;", "error.log " + errorLogLevel + ";");
    ReplaceAll(config, "@ROOT@", root_.dir());
    ReplaceAll(config, "@LISTEN@", "127.0.0.1:" + std::to_string(port_));
    ReplaceAll(config, "@HTTPS_PORT@", std::to_string(port_));
    ReplaceAll(config, "@HTTP_LISTEN@", "127.0.0.1:" + std::to_string(httpPort_));
    ReplaceAll(config, "@SOCKET@", root_.path("/tmp/veltro.sock"));
    for (const char* dir :
         {"/etc/nginx", "/var/run", "/var/log/nginx", "/var/lib/nginx", "/var/www", "/tmp", "/var/keys"})
        root_.makeDir(dir);
    if (TestWebServerPem().empty()) return false;
    root_.writeFile(kCertificate, TestWebServerPem());
    root_.writeFile("/etc/nginx/nginx.conf", config);
    root_.writeFile("/etc/nginx/veltro_params.conf", params);
    return true;
}

// Only a child that ends early leads to another attempt, with new ports, up to five in all. A
// failed setup or fork, or a child that is still not ready at the timeout, ends the start at once.
bool NginxProcess::start(std::chrono::milliseconds timeout) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeLoopbackPort();
        httpPort_ = FreeLoopbackPort();
        if (port_ == 0 || httpPort_ == 0 || port_ == httpPort_ || !writeConfig()) return false;
        // The strings are built before the fork, so the child allocates nothing before execl; in a
        // process with threads another thread could hold the allocator's lock at the fork.
        const std::string prefix = root_.dir() + "/";
        const std::string config = root_.path("/etc/nginx/nginx.conf");
        const std::string errors = root_.path("/var/log/nginx/error.log");
        pid_ = fork();
        if (pid_ == 0) {
            // The setting survives execl, so nginx gets SIGTERM when the thread that started it
            // ends, even if the destructor does not run.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            execl(kNginx, kNginx, "-p", prefix.c_str(), "-c", config.c_str(), "-e", errors.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only when execl failed. _exit leaves the parent's exit handlers and buffered
            // output alone, and the polling loop sees the child end.
            _exit(127);
        }
        if (pid_ < 0) return false;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // An accepted connection alone may come from a stranger on the same port, so the child
            // must also own both listening sockets.
            if (Accepts(port_) && Accepts(httpPort_) && ListensOn(pid_, port_) && ListensOn(pid_, httpPort_))
                return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // ended: most likely the port was taken meanwhile
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            stop();
            return false;
        }
    }
    return false;
}

void NginxProcess::stop() {
    StopChild(pid_);
    pid_ = -1;
}

std::string NginxProcess::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxProcess::errorLog() const { return root_.readFile("/var/log/nginx/error.log"); }

// The name goes into the pattern unescaped and its case matters. The leading line break ties it to
// the start of a line, so the status line cannot match; the first matching header wins.
std::string HeaderValue(const std::string& headers, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(headers, m, std::regex("\r\n" + name + ": ([^\r]*)"))) return "";
    return m[1].str();
}

std::string HttpRequestText(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                            const std::string& body) {
    // With HTTP/1.0 the server closes after the reply by default, and that close is what ReadToEnd
    // takes as the end.
    std::string text = method + " " + path + " HTTP/1.0\r\nHost: localhost\r\n";
    for (const std::string& line : headers) text += line + "\r\n";
    // A POST or PUT without a body still announces "Content-Length: 0"; a GET without one sends no
    // length.
    if (!body.empty() || method == "POST" || method == "PUT") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// The caller owns the returned descriptor and gives it back through HttpReadReply or HttpClose,
// which also free the TLS state.
int HttpSend(int port, const std::string& text) {
    SSL_CTX* context = ClientContext();
    int fd = context ? ConnectLoopback(port) : -1;
    if (fd < 0) return -1;
    // The handshake and the request have as long as a reply has by default.
    timeval limit{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(context);
    {
        SigpipeHeld held;
        if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            close(fd);
            return -1;
        }
        // A server may answer and close before it read everything: the
        // reply is read all the same.
        if (!text.empty()) SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    }
    // From here on SSL_read and SSL_peek must return instead of blocking, so that the readers can
    // wait in poll and keep to their own timeouts.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Must come before the lock below, since it takes the same non-recursive mutex; overwriting
    // the entry instead would leak its SSL object.
    ForgetConnection(fd);  // the number of a descriptor a test closed itself
    std::lock_guard lock(g_connectionsMutex);
    g_connections[fd] = ssl;
    return fd;
}

// A descriptor without an entry, including the -1 of a failed HttpSend, gives an empty result with
// status 0, so HttpExchange needs no check between the two calls.
HttpResult HttpReadReply(int fd, std::chrono::milliseconds timeout) {
    SSL* ssl = ConnectionOf(fd);
    if (!ssl) return {};
    std::string all;
    bool complete = ReadToEnd(fd, timeout, all, [ssl](char* buffer, size_t size) -> long {
        int n = SSL_read(ssl, buffer, static_cast<int>(size));
        if (n > 0) return n;
        switch (SSL_get_error(ssl, n)) {
            case SSL_ERROR_ZERO_RETURN: return 0;
            // Also the answer when only records without reply data came in, such as session
            // tickets.
            case SSL_ERROR_WANT_READ: return -2;
            default: return -1;  // also an end without the TLS close: the reply may be cut
        }
    });
    HttpClose(fd);
    return ParseReply(all, complete);
}

HttpResult HttpExchange(int port, const std::string& text, std::chrono::milliseconds timeout) {
    return HttpReadReply(HttpSend(port, text), timeout);
}

bool HttpReplyArrived(int fd, std::chrono::milliseconds wait) {
    SSL* ssl = ConnectionOf(fd);
    if (!ssl) return false;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        char byte;
        int n = SSL_peek(ssl, &byte, 1);
        // Peeking leaves the byte for HttpReadReply. Any outcome but "wait for more" counts as
        // arrived, so a closed or broken connection gives true.
        if (n > 0 || SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)) return false;
    }
}

void HttpClose(int fd) {
    if (fd < 0) return;
    // The entry goes first: once close has freed the number, another thread's HttpSend may receive
    // it and would lose its new entry here.
    ForgetConnection(fd);
    close(fd);
}

HttpResult PlainHttpExchange(int port, const std::string& text, std::chrono::milliseconds timeout) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return {};
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t r = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) break;  // the server may answer before it read everything
        sent += static_cast<size_t>(r);
    }
    std::string all;
    bool complete = ReadToEnd(fd, timeout, all, [fd](char* buffer, size_t size) -> long {
        // Only this call is non-blocking; the socket itself stays blocking for the sends above. 0
        // is the peer's close, which ReadToEnd takes as a clean end.
        ssize_t r = recv(fd, buffer, size, MSG_DONTWAIT);
        if (r >= 0) return r;
        return errno == EAGAIN || errno == EINTR ? -2 : -1;
    });
    close(fd);
    return ParseReply(all, complete);
}

}  // namespace tavixtest
