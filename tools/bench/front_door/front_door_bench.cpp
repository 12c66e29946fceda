// GET /api/about through the loopback transport on one kept-alive connection, with no other
// connection open and with 2,000 idle connections held open beside it. The two take turns block
// by block in one run, so a change in machine load hits them alike; the figure is their ratio.
//   build/front_door_bench [requests per block] [blocks]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "serve_client.hpp"

using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;

namespace {

constexpr int kIdle = 2000;

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Sequential requests on one connection, in microseconds each.
std::vector<double> about_times(serve::ServeHost& host, int n) {
    serve::asio::io_context io;
    serve::asio::ip::tcp::socket sock(io);
    sock.connect(
        {serve::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(host.port)});
    serve::http::request<serve::http::empty_body> req{serve::http::verb::get, "/api/about", 11};
    req.set(serve::http::field::host, "127.0.0.1:" + std::to_string(host.port));
    req.set(serve::http::field::authorization, "Bearer " + host.token);
    req.keep_alive(true);
    beast::flat_buffer buf;
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        serve::http::write(sock, req);
        serve::http::response<serve::http::string_body> res;
        serve::http::read(sock, buf, res);
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (res.result_int() != 200) {
            std::fprintf(stderr, "GET /api/about answered %u\n", res.result_int());
            std::exit(1);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int per_block = argc > 1 ? std::atoi(argv[1]) : 500;
    const int blocks = argc > 2 ? std::atoi(argv[2]) : 6;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);

    const serve::fs::path data =
        serve::fs::temp_directory_path() / ("front-door-bench-" + std::to_string(::getpid()));
    int code = 0;
    {
        serve::ServeHost host(data, {}, "front-door-bench");
        if (host.port == 0) {
            std::fprintf(stderr, "the host did not start: %s\n", host.banner.c_str());
            return 1;
        }
        about_times(host, 200);  // warm-up
        std::vector<double> none, held;
        int opened = 0;
        for (int b = 0; b < blocks; ++b) {
            auto t = about_times(host, per_block);
            none.insert(none.end(), t.begin(), t.end());
            std::vector<int> idle;
            for (int i = 0; i < kIdle; ++i)
                if (const int fd = serve::plain_socket(host.port); fd >= 0) idle.push_back(fd);
            opened += static_cast<int>(idle.size());
            // A moment for the host to take them all in before the timing.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            t = about_times(host, per_block);
            held.insert(held.end(), t.begin(), t.end());
            for (int fd : idle)
                ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::printf("GET /api/about on one kept-alive connection, %d blocks of %d requests each\n",
                    blocks, per_block);
        std::printf("  no other connection:      p50 %8.1f us   p99 %8.1f us\n", pct(none, 0.5),
                    pct(none, 0.99));
        std::printf(
            "  %d idle connections:    p50 %8.1f us   p99 %8.1f us   (%d of %d connected)\n", kIdle,
            pct(held, 0.5), pct(held, 0.99), opened / blocks, kIdle);
        std::printf("  p99 ratio (idle held / none): %.2f\n", pct(held, 0.99) / pct(none, 0.99));
        if (!host.alive()) code = 1;
    }
    serve::remove_data_folder(data);
    return code;
}
