/* The floor for the command benchmark: a one-shot server in plain C with blocking sockets.
 * Each of its threads owns a listening socket on the same 127.0.0.1 port (SO_REUSEPORT, so
 * the kernel spreads the connections) and serves one exchange per connection: a line is
 * answered with one line; a request starting with "GET" gets a canned 101, then one frame is
 * read and answered with one frame. Then the connection is closed.
 *
 *   bare_server [THREADS]    prints the port on standard output, serves until killed
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char lineReply[] = "OK macro:1 Press a\n";
/* The answer to the load generator's fixed Sec-WebSocket-Key. */
static const char answer101[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
static const char frameReply[] = "\x81\x12OK macro:1 Press a";

static int listenOn(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((unsigned short)port);
    if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 4096) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Reads more into buf (holding *len bytes); -1 at the end of the stream or on an error. */
static int readMore(int fd, char* buf, size_t* len, size_t cap) {
    if (*len >= cap)
        return -1;
    ssize_t n = recv(fd, buf + *len, cap - *len, 0);
    if (n <= 0)
        return -1;
    *len += (size_t)n;
    return 0;
}

static void serve(int fd) {
    char buf[8192];
    size_t len = 0;
    while (len < 3 && memchr(buf, '\n', len) == NULL)
        if (readMore(fd, buf, &len, sizeof buf) != 0)
            return;
    if (memcmp(buf, "GET", 3) != 0) {
        while (memchr(buf, '\n', len) == NULL)
            if (readMore(fd, buf, &len, sizeof buf) != 0)
                return;
        writeAll(fd, lineReply, sizeof lineReply - 1);
        return;
    }
    char* end;
    while ((end = memmem(buf, len, "\r\n\r\n", 4)) == NULL)
        if (readMore(fd, buf, &len, sizeof buf) != 0)
            return;
    size_t used = (size_t)(end + 4 - buf);
    memmove(buf, buf + used, len - used);
    len -= used;
    if (writeAll(fd, answer101, sizeof answer101 - 1) != 0)
        return;
    /* One small masked frame: two header bytes, the key, the payload. */
    while (len < 2 || len < 6u + ((unsigned char)buf[1] & 0x7Fu))
        if (readMore(fd, buf, &len, sizeof buf) != 0)
            return;
    writeAll(fd, frameReply, sizeof frameReply - 1);
}

static void* acceptLoop(void* arg) {
    int lfd = (int)(long)arg;
    for (;;) {
        int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve(fd);
        close(fd);
    }
    return NULL;
}

int main(int argc, char** argv) {
    int threads = argc > 1 ? atoi(argv[1]) : 4;
    if (threads < 1)
        threads = 1;
    signal(SIGPIPE, SIG_IGN);
    int first = listenOn(0);
    if (first < 0) {
        perror("listen");
        return 1;
    }
    struct sockaddr_in a;
    socklen_t alen = sizeof a;
    getsockname(first, (struct sockaddr*)&a, &alen);
    int port = ntohs(a.sin_port);
    for (int i = 0; i < threads; ++i) {
        int fd = i == 0 ? first : listenOn(port);
        if (fd < 0) {
            perror("listen");
            return 1;
        }
        pthread_t t;
        if (pthread_create(&t, NULL, acceptLoop, (void*)(long)fd) != 0) {
            perror("thread");
            return 1;
        }
        pthread_detach(t);
    }
    printf("%d\n", port);
    fflush(stdout);
    for (;;)
        pause();
}
