#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "MonitorRecorder.h"
#include "netmon/CheckTarget.h"
#include "netmon/NetworkCheck.h"
#include "netmon/NetworkMonitor.h"
#include "netmon/PowerCycleGate.h"
#include "core/Clock.h"
#include "core/EventArgs.h"
#include "tests/support/LoopbackPeer.h"

// Every peer here listens on 127.0.0.1 in this process; nothing leaves the machine.

namespace
{
const PingTiming kQuick{3, 300, 50};

CheckOutcome Check(const std::string& text)
{
    return RunCheck(ParseCheckTarget(text), kQuick);
}
}

TEST(CheckTargetTest, TheTextChoosesTheCheckAndRefusesEverythingElseWithAReason)
{
    const std::string pin(64, 'a');
    std::string colonPin;
    for (int i = 0; i < 32; ++i)
        colonPin += std::string(i == 0 ? "" : ":") + "AA";
    struct Case
    {
        std::string text;
        CheckKind kind;
        std::string host;   // for a refused target: a word of its reason
        int port;
        std::string url;
    };
    const Case cases[] = {
        {"www.example.net", CheckKind::Ping, "www.example.net", 0, ""},
        {"192.168.0.20", CheckKind::Ping, "192.168.0.20", 0, ""},
        {"tcp://10.0.0.5:22", CheckKind::Tcp, "10.0.0.5", 22, ""},
        {"TCP://router:65535", CheckKind::Tcp, "router", 65535, ""},
        {"http://player", CheckKind::Http, "player", 80, "http://player"},
        {"http://player:8080/health?x=1", CheckKind::Http, "player", 8080, "http://player:8080/health?x=1"},
        {"https://display.local/", CheckKind::Https, "display.local", 443, "https://display.local/"},
        {"http://admin:s%40cret:x@cam/login#status=any", CheckKind::Http, "cam", 80, "http://cam/login"},
        {"https://cam:8443/#sha256=" + colonPin + "&status=any", CheckKind::Https, "cam", 8443, "https://cam:8443/"},
        {"https://cam/#sha256=" + pin, CheckKind::Https, "cam", 443, "https://cam/"},
        {"tcp://host", CheckKind::Invalid, "host:port", 0, ""},
        {"tcp://host:0", CheckKind::Invalid, "65535", 0, ""},
        {"tcp://host:65536", CheckKind::Invalid, "65535", 0, ""},
        {"tcp://host:22/x", CheckKind::Invalid, "nothing after", 0, ""},
        {"tcp://a:b@host:22", CheckKind::Invalid, "only http", 0, ""},
        {"tcp://:22", CheckKind::Invalid, "host", 0, ""},
        {"http://:80/", CheckKind::Invalid, "host", 0, ""},
        {"http://user@host/", CheckKind::Invalid, "without a password", 0, ""},
        {"http://a:b@c@host/", CheckKind::Invalid, "%40", 0, ""},
        {"http://host:99999/", CheckKind::Invalid, "65535", 0, ""},
        {"http://host/a b", CheckKind::Invalid, "%XX", 0, ""},
        {"http://[fd00::5]/", CheckKind::Invalid, "IPv6", 0, ""},
        {"http://host/#", CheckKind::Invalid, "nothing follows", 0, ""},
        {"http://host/#status=401", CheckKind::Invalid, "only any", 0, ""},
        {"http://host/#status=any&status=any", CheckKind::Invalid, "twice", 0, ""},
        {"http://host/#sha256=" + pin, CheckKind::Invalid, "needs https", 0, ""},
        {"https://host/#sha256=" + pin.substr(1), CheckKind::Invalid, "64 hex", 0, ""},
        {"https://host/#verify=no", CheckKind::Invalid, "unknown option", 0, ""},
        {"ftp://host/", CheckKind::Invalid, "ftp:// is no check", 0, ""},
        {"file:///etc/passwd", CheckKind::Invalid, "no check", 0, ""},
        {" 10.0.0.1", CheckKind::Invalid, "space", 0, ""},
        {"host name", CheckKind::Invalid, "space", 0, ""},
        {"", CheckKind::Invalid, "empty", 0, ""},
    };
    for (const Case& c : cases)
    {
        const CheckTarget target = ParseCheckTarget(c.text);
        EXPECT_EQ(target.Kind, c.kind) << c.text;
        if (c.kind == CheckKind::Invalid)
        {
            EXPECT_NE(target.Problem.find(c.host), std::string::npos) << c.text << ": " << target.Problem;
            continue;
        }
        EXPECT_EQ(target.Problem, "") << c.text;
        EXPECT_EQ(target.Host, c.host) << c.text;
        EXPECT_EQ(target.Port, c.port) << c.text;
        EXPECT_EQ(target.Url, c.url) << c.text;
    }
    const CheckTarget login = ParseCheckTarget(cases[7].text);
    EXPECT_EQ(login.User, "admin");
    EXPECT_EQ(login.Password, "s@cret:x");
    EXPECT_TRUE(login.AnyStatus);
    EXPECT_EQ(ParseCheckTarget(cases[8].text).Fingerprint, pin);

    // Whatever leaves the file shows the user, never the password.
    EXPECT_EQ(MaskCredentials("http://admin:s3cret@cam/x#status=any"), "http://admin:***@cam/x#status=any");
    EXPECT_EQ(MaskCredentials("<Target>https://u:p%40ss@10.0.0.1</Target><Target>tcp://h:1</Target>"),
              "<Target>https://u:***@10.0.0.1</Target><Target>tcp://h:1</Target>");
    EXPECT_EQ(MaskCredentials("http://cam:8080/a@b"), "http://cam:8080/a@b");
}

TEST(NetworkCheckTest, TcpAndHttpAgainstRealPeersGiveTheVerdictAndTheReason)
{
    CLoopbackPeer ok(CLoopbackPeer::HttpReply(200));
    CLoopbackPeer redirect(CLoopbackPeer::HttpReply(302));
    CLoopbackPeer broken(CLoopbackPeer::HttpReply(503));
    CLoopbackPeer silent("");
    ASSERT_NE(ok.Port(), 0);
    const std::string base = "http://127.0.0.1:";
    const int closed = FreeLoopbackPort();

    EXPECT_TRUE(Check("tcp://127.0.0.1:" + std::to_string(ok.Port())).Succeeded);
    EXPECT_TRUE(Check(base + std::to_string(ok.Port()) + "/").Succeeded);
    EXPECT_TRUE(Check(base + std::to_string(redirect.Port())).Succeeded);

    const CheckOutcome refused = Check("tcp://127.0.0.1:" + std::to_string(closed));
    EXPECT_FALSE(refused.Succeeded);
    EXPECT_EQ(refused.Reason, "connection refused");
    EXPECT_EQ(Check(base + std::to_string(closed)).Reason, "connection refused");

    const CheckOutcome failing = Check(base + std::to_string(broken.Port()) + "/status");
    EXPECT_FALSE(failing.Succeeded);
    EXPECT_EQ(failing.Reason, "HTTP 503");
    EXPECT_EQ(broken.Connections(), 3);   // every try is spent before a failure

    const auto start = std::chrono::steady_clock::now();
    const CheckOutcome mute = Check(base + std::to_string(silent.Port()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(mute.Succeeded);
    EXPECT_FALSE(mute.Abandoned);
    EXPECT_EQ(mute.Reason, "no status within 300 ms");
    EXPECT_GE(took, std::chrono::milliseconds(3 * 300 + 2 * 50));
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(NetworkCheckTest, HttpIsAnsweredByItsStatusLineAndTheTargetSaysWhatAnswerCounts)
{
    // Bodies that never end within a try: a camera's stream, a page sent slowly.
    CLoopbackPeer stream("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=f\r\n\r\n", true);
    CLoopbackPeer slowPage("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n", true);
    CLoopbackPeer login("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n"
                        "Content-Length: 3000\r\n\r\n",
                        true);
    struct Case
    {
        const CLoopbackPeer& peer;
        std::string path;
        std::string reason;   // empty: answered
    };
    const Case cases[] = {
        {stream, "/video.mjpg", ""},
        {slowPage, "/", ""},
        {login, "/", "HTTP 401"},
        {login, "/#status=any", ""},
    };
    for (const Case& c : cases)
    {
        const CheckOutcome outcome = Check("http://127.0.0.1:" + std::to_string(c.peer.Port()) + c.path);
        EXPECT_EQ(outcome.Succeeded, c.reason.empty()) << c.path << ": " << outcome.Reason;
        EXPECT_EQ(outcome.Reason, c.reason) << c.path;
    }
    EXPECT_EQ(stream.Connections(), 1);   // answered at the first try
    EXPECT_EQ(login.LastRequest().find("GET / HTTP/1.1\r\n"), 0u) << login.LastRequest();

    // Basic authentication goes to the device; the password goes nowhere else.
    CNetworkMonitor monitor;
    monitor.SetThreshold(1);
    monitor.SetEventName("Door camera");
    monitor.SetTarget("http://admin:s3cret@127.0.0.1:" + std::to_string(login.Port()) + "/");
    MonitorRecorder recorder;
    monitor.Attach(&recorder);
    std::string trace;
    monitor.Run(&trace);
    monitor.Detach(&recorder);
    EXPECT_NE(login.LastRequest().find("Authorization: Basic YWRtaW46czNjcmV0\r\n"), std::string::npos);
    EXPECT_EQ(trace, "Network monitor check of http://admin:***@127.0.0.1:" + std::to_string(login.Port()) +
                         "/ failed: HTTP 401");
    ASSERT_EQ(recorder.Errors().size(), 1u);
    EXPECT_EQ(recorder.Errors()[0].Target.find("s3cret"), std::string::npos);
    EXPECT_EQ(recorder.Errors()[0].EventName, "Door camera");
}

namespace
{
// openssl s_server with a throw-away self-signed certificate on a loopback port, answering
// every GET with 200, for a minute at most; the shell leaves its pid and the certificate's
// fingerprint ("AB:CD:…" as the tool prints it) in the folder.
struct SelfSignedPeer
{
    SelfSignedPeer()
    {
        const std::string run = "cd " + folder.string() +
                                " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=device -keyout key.pem"
                                " -out cert.pem >/dev/null 2>&1 && openssl x509 -noout -fingerprint -sha256 -in cert.pem"
                                " | cut -d= -f2 > fingerprint && { timeout 60 openssl s_server -quiet -www -accept " +
                                url.substr(8, url.size() - 9) +
                                " -cert cert.pem -key key.pem >/dev/null 2>&1 & echo $! > pid; }";
        if (std::system(run.c_str()) != 0)
            return;
        std::ifstream(folder / "fingerprint") >> fingerprint;
        std::ifstream(folder / "pid") >> pid;
        // Ready once it accepts a connection; a slow machine gets 20 s.
        for (int i = 0; i < 200 && !Check("tcp://" + url.substr(8, url.size() - 9)).Succeeded; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~SelfSignedPeer()
    {
        if (pid > 0)
            ::kill(pid, SIGTERM);
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path folder = ::mkdtemp(std::string("/tmp/qm-tls-XXXXXX").data());
    std::string url = "https://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/";
    std::string fingerprint;
    pid_t pid = -1;
};
}

TEST(NetworkCheckTest, ASelfSignedDevicePassesWithItsPinAndFailsWithoutOrWithAnother)
{
    SelfSignedPeer device;
    ASSERT_EQ(device.fingerprint.size(), 95u) << "openssl did not make a certificate";
    std::string other = device.fingerprint;
    other[0] = other[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(Check(device.url).Reason, "TLS: certificate verify failed");
    EXPECT_TRUE(Check(device.url + "#sha256=" + device.fingerprint).Succeeded);
    EXPECT_TRUE(Check("https://u:p@" + device.url.substr(8) + "#status=any&sha256=" + device.fingerprint).Succeeded);
    // The technician reads the device's real fingerprint from the line.
    EXPECT_EQ(Check(device.url + "#sha256=" + other).Reason,
              "TLS: certificate SHA-256 " + device.fingerprint + " is not the pinned one");
}

TEST(NetworkCheckTest, AStopAbandonsAnHttpCheckAtOnceAndTheMonitorCountsNothing)
{
    CLoopbackPeer silent("");
    auto cancellation = std::make_shared<CStopSignal>();
    CNetworkMonitor monitor;
    monitor.SetThreshold(1);
    monitor.SetTarget("http://127.0.0.1:" + std::to_string(silent.Port()) + "/");
    std::string trace = "unset";
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread check([&] {
        SetThreadPingCancellation(cancellation);
        monitor.Run(&trace);
        SetThreadPingCancellation(nullptr);
        done = true;
    });
    while (silent.Connections() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancellation->Request();
    check.join();
    // Far less than one 2 s try: the stop ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(monitor.GetFailureCount(), 0);
    EXPECT_EQ(monitor.GetCurrentResetCount(), 0);
    EXPECT_EQ(trace, "unset");
    EXPECT_EQ(monitor.GetLastResult(), "");
}

TEST(NetworkCheckTest, InvalidTargetNeverCountsAndGraceHoldsFailuresAfterAPowerCycle)
{
    CNetworkMonitor monitor;
    monitor.SetThreshold(1);
    monitor.SetAutoResetLimit(5);
    MonitorRecorder recorder;
    monitor.Attach(&recorder);

    monitor.SetTarget("ftp://host/");
    monitor.SetPingFunction([](const std::string&) { return PingNoAnswer; });
    EXPECT_TRUE(monitor.Run());
    EXPECT_TRUE(recorder.Errors().empty());

    CManualClock clock;
    monitor.SetClock(clock);
    monitor.SetTarget("pinged.host");
    monitor.SetGraceMinutes(10);
    monitor.NotePowerCycle();
    clock.Advance(std::chrono::minutes(10) - std::chrono::seconds(1));
    std::string trace;
    monitor.Run(&trace);
    EXPECT_TRUE(recorder.Errors().empty());   // the failure within the grace period counted nothing
    EXPECT_EQ(trace, "Network monitor check of pinged.host failed: no answer within 2 s");
    EXPECT_EQ(monitor.GetLastResult(), "no answer within 2 s");

    clock.Advance(std::chrono::seconds(1));   // the grace is over
    monitor.Run();
    EXPECT_EQ(recorder.Errors().size(), 1u);
    monitor.Detach(&recorder);
}

TEST(PowerCycleGateTest, OneRelayOneCycleAndTheLastResetIsSaid)
{
    CManualClock clock;
    CPowerCycleGate gate(clock);
    struct Step
    {
        int advanceSeconds;
        const char* monitor;
        int relay;
        std::int32_t action;
        int count;
        int limit;
        bool cycles;
        std::string line;   // a word of the one line written, or empty for none
    };
    const Step steps[] = {
        {0, "Camera", 3, MonitorActionCyclePower, 0, 3, true, ""},
        {6, "Router", 3, MonitorActionCyclePower, 0, 3, false, "Relay 3 power cycle for Router (t) joined the one asked by Camera (t) 6 s before"},
        {0, "Switch", 4, MonitorActionCyclePower, 0, 3, true, ""},   // another relay
        {54, "Camera", 3, MonitorActionCyclePower, 1, 3, true, ""},   // its own again: a new round
        {6, "Router", 3, MonitorActionCyclePowerEvery, 1, 3, false, "joined the one asked by Camera"},
        {63, "Router", 3, MonitorActionCyclePower, 1, 3, false, "joined"},   // 69 s: still within
        {1, "Router", 3, MonitorActionCyclePower, 2, 3, true, "Network monitor Router (t) reached its limit of 3 automatic resets; no power cycle until it answers again"},
        {1, "Camera", 6, MonitorActionCyclePower, 0, 1, true, "reached its limit of 1 automatic reset;"},
        {0, "Printer", 5, MonitorActionCyclePower, 1, 1, false, ""},   // beyond its limit: nothing
        {0, "Printer", 5, MonitorActionDoNothing, 0, 1, false, ""},
    };
    for (const Step& step : steps)
    {
        clock.Advance(std::chrono::seconds(step.advanceSeconds));
        CNetworkMonitorErrorEventArgs failure(step.relay, step.action, "t", step.limit, step.count);
        failure.EventName = step.monitor;
        const CPowerCycleGate::Decision decision = gate.Decide(failure);
        EXPECT_EQ(decision.Cycle, step.cycles) << step.monitor << " after " << step.advanceSeconds;
        ASSERT_EQ(decision.Lines.size(), step.line.empty() ? 0u : 1u) << step.monitor;
        if (!step.line.empty())
        {
            EXPECT_NE(decision.Lines[0].find(step.line), std::string::npos) << decision.Lines[0];
        }
    }
    // A cycle that never reaches the unit gives back the reset of each monitor in it.
    int givenBack = 0;
    CNetworkMonitorErrorEventArgs first(7, MonitorActionCyclePower, "t", 3, 0);
    CNetworkMonitorErrorEventArgs second = first;
    first.EventName = "A";
    second.EventName = "B";
    first.GiveBackReset = second.GiveBackReset = [&] { ++givenBack; };
    const CPowerCycleGate::Decision cycle = gate.Decide(first);
    EXPECT_FALSE(gate.Decide(second).Cycle);
    ASSERT_TRUE(cycle.OnNotSent);
    cycle.OnNotSent();
    EXPECT_EQ(givenBack, 2);
}
