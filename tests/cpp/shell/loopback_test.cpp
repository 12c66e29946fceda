// The loopback transport, driven over real sockets against the real host program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "serve_client.hpp"

namespace http = boost::beast::http;
namespace fs = std::filesystem;
using serve::Answer;

namespace {

// The name holds the process id, so test programs running at once keep apart. Within one program
// every call gives the same path, so hosts alive together share the folder, and one test's
// leftovers would be seen by the next.
fs::path data_dir() {
    return fs::temp_directory_path() / ("loopback-" + std::to_string(getpid()));
}

// The host with its own data folder, a save dialog stand-in and, optionally, the page-shell switch.
struct Host : serve::ServeHost {
    explicit Host(bool page_shell = false)
        : ServeHost(data_dir(),
                    {{"TOVIK_SERVE_SHELL", page_shell ? "1" : "0"},
                     {"TOVIK_TEST_SAVE_DIALOG", (data_dir() / "saved.txt").string()}},
                    "test-token-123") {
        const std::string prefix = "Tovik Markets is serving on http://127.0.0.1:";
        // With 0 as the last position, rfind can match at the very start only, so this reads as
        // "begins with".
        EXPECT_EQ(banner.rfind(prefix, 0), 0u) << banner;
        EXPECT_NE(banner.find("/?token=" + token), std::string::npos);
    }
    ~Host() { kill_and_remove_data(); }
    // Puts headers before the body, since most tests here change a header and send no body. The
    // base class sends the token by itself; a test that wants it left out passes an empty
    // Authorization.
    Answer request(http::verb verb, const std::string& target,
                   const std::map<std::string, std::string>& headers = {},
                   const std::string& body = "") {
        return ServeHost::request(verb, target, body, headers);
    }
    Answer post(const std::string& target, const std::string& body,
                const std::map<std::string, std::string>& headers = {}) {
        return request(http::verb::post, target, headers, body);
    }
};

}  // namespace

TEST(Loopback, RefusalsAre403AndChangeNothing) {
    Host host;
    // The foreign host case needs the real port, so that only the name in it is wrong; the case
    // after it has the right address and a wrong port.
    const std::string port = std::to_string(host.port);
    struct Case {
        const char* what;
        std::map<std::string, std::string> headers;
    } cases[] = {
        {"no token", {{"Authorization", ""}}},
        {"wrong token", {{"Authorization", "Bearer test-token-124"}}},
        {"foreign host", {{"Host", "evil.example:" + port}}},
        {"host on another port", {{"Host", "127.0.0.1:1"}}},
        {"foreign origin", {{"Origin", "http://127.0.0.1:1"}}},
        {"cross-site fetch", {{"Sec-Fetch-Site", "same-site"}}},
        {"look-alike type", {{"Content-Type", "application/jsonfoo"}}},
        {"not json", {{"Content-Type", "text/plain"}}},
        {"no content type", {{"Content-Type", ""}}},
    };
    for (auto& c : cases) {
        const auto& headers = c.headers;  // a POST sends application/json unless a case says else
        EXPECT_EQ(
            host.request(http::verb::post, "/api/save-file", headers, R"({"text":"x"})").status,
            403)
            << c.what;
        EXPECT_EQ(host.request(http::verb::post, "/api/quit", headers, "{}").status, 403) << c.what;
    }
    // Reading needs the token too, for calls and for the page itself.
    EXPECT_EQ(host.request(http::verb::get, "/api/about", {{"Authorization", ""}}).status, 403);
    EXPECT_EQ(host.request(http::verb::get, "/", {{"Authorization", ""}}).status, 403);
    EXPECT_FALSE(fs::exists(host.data / "saved.txt"));
    EXPECT_TRUE(host.alive());

    // The same requests with the token do what they say.
    EXPECT_EQ(host.post("/api/save-file", R"({"text":"x"})").status, 200);
    EXPECT_TRUE(fs::exists(host.data / "saved.txt"));
}

TEST(Loopback, TokenByAddressSetsAStrictCookieAndRejectedCallsAnswerTheirText) {
    Host host;
    // The Authorization header is emptied, so the token in the address alone has to open the page.
    Answer page = host.request(http::verb::get, "/?token=" + host.token, {{"Authorization", ""}});
    EXPECT_EQ(page.status, 200);
    // Cookies of 127.0.0.1 are shared by every port: the name carries this instance's port.
    const std::string cookie = "tovik_token_" + std::to_string(host.port);
    // For port 40123 the whole header is "tovik_token_40123=test-token-123; Path=/; HttpOnly;
    // SameSite=Strict".
    EXPECT_EQ(page.headers["Set-Cookie"],
              cookie + "=" + host.token + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_NE(page.headers["Content-Security-Policy"].find("script-src 'self'"), std::string::npos);
    // The indicator worker allows evaluation and nothing else; its page side keeps the page's
    // policy.
    EXPECT_EQ(host.request(http::verb::get, "/src/indworker/worker.js")
                  .headers["Content-Security-Policy"],
              "default-src 'none'; script-src 'unsafe-eval'");
    EXPECT_EQ(host.request(http::verb::get, "/src/indworker/runner.js")
                  .headers["Content-Security-Policy"],
              page.headers["Content-Security-Policy"]);
    // The cookie stands in for the header here. The unrelated "a=b" comes first, so the host has
    // to look past the first pair to find its own.
    const Answer about =
        host.request(http::verb::get, "/api/about",
                     {{"Authorization", ""}, {"Cookie", "a=b; " + cookie + "=" + host.token}});
    EXPECT_EQ(about.status, 200);
    EXPECT_NE(about.body.find("\"version\":\"0.3.0\""), std::string::npos);
    // Another instance's cookie, or one without a port, opens nothing here.
    for (const std::string& other : std::initializer_list<std::string>{
             "tovik_token=", "tovik_token_" + std::to_string(host.port + 1) + "=", cookie + "0="}) {
        // The token is right each time and only the name is wrong. The last name adds a digit, so
        // for port 40123 it is tovik_token_401230, and a comparison of the beginning alone would
        // let it in.
        EXPECT_EQ(host.request(http::verb::get, "/api/about",
                               {{"Authorization", ""}, {"Cookie", other + host.token}})
                      .status,
                  403)
            << other;
    }

    // The text names the method and the path but drops the query "?x=1".
    const Answer unknown = host.request(http::verb::get, "/api/nothing?x=1");
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(unknown.body, "unknown call GET /api/nothing");
    // The method is part of the call: PUT on the quit path is unknown and must not quit, which the
    // check that the host is alive confirms at the end.
    EXPECT_EQ(host.request(http::verb::put, "/api/quit").body, "unknown call PUT /api/quit");
    EXPECT_EQ(host.post("/api/open", "{not json").status, 400);
    EXPECT_EQ(host.request(http::verb::get, "/no-such-file.js").status, 404);
    EXPECT_TRUE(host.alive());
}

// A body the handler cannot take is the caller's mistake: 400 with the handler's sentence, while a
// failure of the host stays 500.
TEST(Loopback, ABodyTheHandlerCannotTakeIs400WithItsSentence) {
    Host host;
    // The second and third bodies lack one field each. The last two are valid JSON but no objects,
    // so they have no fields at all; they get the account number sentence, which shows that the
    // login is checked first.
    struct Case {
        const char* body;
        const char* sentence;
    } cases[] = {
        {R"({"login":"x","server":"S","password":"p"})", "Account number should be digits only."},
        {R"({"login":"1","password":"p"})", "Enter your broker's server name, as shown in MT5."},
        {R"({"login":"1","server":"S"})", "Enter your MT5 password."},
        {"null", "Account number should be digits only."},
        {"[1,2]", "Account number should be digits only."},
    };
    for (const auto& c : cases) {
        const Answer bad = host.post("/api/mt5/credentials", c.body);
        EXPECT_EQ(bad.status, 400) << c.body;
        EXPECT_EQ(bad.body, c.sentence) << c.body;
    }
    EXPECT_EQ(host.request(http::verb::get, "/api/nothing").status, 500);
}

// No answer passes the address on: the first visit's carries the token.
TEST(Loopback, EveryAnswerSendsNoReferrer) {
    Host host;
    // Takes in a page, a script, a call that works, one that is rejected and a missing file, so
    // the header cannot depend on the status.
    const std::pair<http::verb, std::string> asks[] = {
        {http::verb::get, "/?token=" + host.token},
        {http::verb::get, "/src/api.js"},
        {http::verb::get, "/api/about"},
        {http::verb::get, "/api/nothing"},
        {http::verb::get, "/no-such-file.js"},
    };
    for (const auto& [verb, target] : asks) {
        Answer a = host.request(verb, target);
        EXPECT_EQ(a.headers["Referrer-Policy"], "no-referrer") << target << " " << a.status;
    }
    // Asked apart from the loop, whose requests all carry the token and so are not refused.
    Answer refused = host.request(http::verb::get, "/", {{"Authorization", ""}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.headers["Referrer-Policy"], "no-referrer");
}

TEST(Loopback, SignalsQuitLikeTheTray) {
    for (const int sig : {SIGTERM, SIGINT}) {
        // Made inside the loop because each signal uses up one host; its folder is removed before
        // the next one starts.
        Host host;
        ::kill(host.child.pid, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(host.child.pid, &status, 0), host.child.pid);
        // Once waitpid has collected the child, its number may go to another process. The -1 keeps
        // the destructor from acting on the old one.
        host.child.pid = -1;
        // Tells a host that caught the signal and left by itself from one the signal killed, for
        // which WIFEXITED is false and the exit code means nothing.
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    Host host;
    // The answer has to arrive before the host goes.
    EXPECT_EQ(host.post("/api/quit", "{}").body, R"({"ok":true})");
    int status = 0;
    ASSERT_EQ(::waitpid(host.child.pid, &status, 0), host.child.pid);
    host.child.pid = -1;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The host ignores SIGPIPE: a call that finds its desk dead goes to a new desk, and the host goes
// on.
TEST(Loopback, ACallAfterTheDeskDiedGetsANewDeskAndTheHostGoesOn) {
    Host host;
    ASSERT_EQ(host.post("/api/desk", R"({"cmd":"state"})").status, 200);  // starts the desk
    const auto desks = serve::engine_children(host.child.pid);
    ASSERT_FALSE(desks.empty());
    // Its end of the pipe is closed once it is a zombie (the host has not reaped it).
    auto dead = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // The line looks like "4242 (name) Z 4200 ...". The name may hold spaces and brackets, so
        // the search is for the last bracket, and the state letter stands two places after it. A
        // file that cannot be read means the process is gone, which counts as dead too.
        return !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
    };
    for (const pid_t pid : desks) {
        ::kill(pid, SIGKILL);
        // SIGKILL takes effect a little later, so this waits up to 5 seconds, 500 times 10 ms. A
        // call sent too early could still find the old pipe open.
        for (int i = 0; i < 500 && !dead(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Answer after = host.post("/api/desk", R"({"cmd":"state"})");
    EXPECT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(after.value()["ok"], true) << after.body;
    const auto now = serve::engine_children(host.child.pid);
    // One child exactly: the new desk has replaced the dead one in the list.
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], desks[0]);
    int status = 0;
    // With WNOHANG, 0 means the child is still running; its pid would mean that it had ended.
    EXPECT_EQ(::waitpid(host.child.pid, &status, WNOHANG), 0)
        << "the host ended, status " << status;
    EXPECT_EQ(host.request(http::verb::get, "/api/about").status, 200);
}

TEST(Loopback, PageShellSwitchGivesPagesTheWindowInterface) {
    Host plain;
    EXPECT_EQ(plain.request(http::verb::get, "/").body.find("__tovik_shell.js"), std::string::npos);
    EXPECT_NE(plain.post("/__shell/invoke", "{}").status, 200);

    Host host(true);
    EXPECT_NE(
        host.request(http::verb::get, "/").body.find("<script src=\"/__tovik_shell.js\"></script>"),
        std::string::npos);
    // Only the beginning is compared, as the rest of the value varies. The keys come in
    // alphabetical order, so "arch" is first, and the expected text holds on x86-64 alone.
    EXPECT_EQ(
        host.post(
                "/__shell/invoke",
                R"({"command":"markets_call","args":{"method":"GET","path":"/api/about","body":null}})")
            .body.rfind(R"({"ok":true,"value":{"arch":"x86_64")", 0),
        0u);
    // The same rejection that plain HTTP answers with status 500 comes here inside the reply, as
    // "ok" false with the text under "error". The "body" argument may be left out.
    EXPECT_EQ(host.post("/__shell/invoke",
                        R"({"command":"markets_call","args":{"method":"GET","path":"/api/x"}})")
                  .body,
              R"({"error":"unknown call GET /api/x","ok":false})");
    // As in the window, a body the handler cannot take rejects the call with its sentence.
    EXPECT_EQ(
        host.post("/__shell/invoke", R"({"command":"markets_call","args":{"method":"POST",)"
                                     R"("path":"/api/mt5/credentials","body":{"login":"x"}}})")
            .body,
        R"({"error":"Account number should be digits only.","ok":false})");
    EXPECT_NE(
        host.post("/__shell/invoke", R"({"command":"markets_call","args":{"path":"/api/about"}})")
            .body.find("`method`"),
        std::string::npos);
    EXPECT_NE(
        host.post("/__shell/invoke", R"({"command":"other","args":{}})").body.find("\"ok\":false"),
        std::string::npos);
}

// How a restart hands the token over: on a descriptor named on the command line, never in the
// environment; it wins over the variable, and one that is not there stops the start.
TEST(Loopback, ATokenHandedOverOnADescriptorServes) {
    // This host is started without the Host class, so the folder is made and removed by hand.
    const fs::path data = data_dir();
    fs::create_directories(data);
    tovik::SpawnOptions o;
    // The 5 has to match the number in hand_over below.
    o.argv = {std::string(TOVIK_BUILD_DIR) + "/tovik-markets", "--serve", "--serve-token-fd=5"};
    o.env_keep = {"*"};
    // The two tokens differ, so the printed address shows which one was used.
    o.env_set = {{"TOVIK_MARKETS_DATA", data.string()}, {"TOVIK_SERVE_TOKEN", "from-the-env"}};
    o.env_unset = {"TOVIK_CLI", "DBUS_SESSION_BUS_ADDRESS"};
    o.hand_over = {{5, "from-the-pipe-42"}};
    o.pipe_stdout = true;
    std::string err;
    auto child = tovik::spawn_child(o, &err);
    ASSERT_TRUE(child) << err;
    std::string line;
    char c;
    // Reads byte by byte to stop at the end of the first line, since the host keeps running and
    // its output does not end. If it dies early, read returns 0 and the check below fails on the
    // short line.
    while (::read(child->out, &c, 1) == 1 && c != '\n')
        line += c;
    EXPECT_NE(line.find("/?token=from-the-pipe-42"), std::string::npos) << line;
    ::kill(child->pid, SIGKILL);
    tovik::stop_child(*child, std::chrono::milliseconds(0));

    // The command line still names descriptor 5 and the variable still holds a token. The host has
    // to refuse instead of falling back to the variable.
    o.hand_over.clear();
    o.pipe_stdout = false;
    const auto refused = tovik::run_child(o, "", std::chrono::seconds(60));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "--serve-token-fd must name a descriptor that holds the serve token.\n");
    serve::remove_data_folder(data);
}
