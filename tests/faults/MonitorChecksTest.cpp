#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FaultFixture.h"
#include "tests/support/TempDataFolder.h"

namespace
{
std::string Monitor(const std::string& name, const std::string& target, int relay, int resetLimit = 3,
                    const std::string& extra = {})
{
    return "<NetworkMonitor><EventName>" + name + "</EventName><Target>" + target +
           "</Target><PollIntervalInMinutes>1</PollIntervalInMinutes><RelayIndex>" + std::to_string(relay) +
           "</RelayIndex><Threshold>1</Threshold><Action>Cycle power</Action>"
           "<CycleEveryErrorCount>1</CycleEveryErrorCount><AutoResetLimit>" + std::to_string(resetLimit) +
           "</AutoResetLimit><CurrentResetCount>0</CurrentResetCount>" +
           extra + "</NetworkMonitor>";
}

// Answers every GET with the status given on its command line, on the address and port given.
constexpr const char* kStatusServer =
    "import http.server, sys\n"
    "class Handler(http.server.BaseHTTPRequestHandler):\n"
    "    def do_GET(self):\n"
    "        self.send_response(int(sys.argv[3]))\n"
    "        self.send_header('Content-Length', '0')\n"
    "        self.end_headers()\n"
    "    def log_message(self, *args):\n"
    "        pass\n"
    "http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()\n";

// Power cycle frames (code 5) the unit received for the relay.
std::size_t CyclesOf(const std::vector<std::string>& frames, int relay)
{
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "02 05 01 %02X", relay);
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const std::string& frame) {
        return frame.rfind(prefix, 0) == 0;
    }));
}
}

// Peers inside the program's namespace, which answers no echo request: an HTTP server answering
// 200 and one answering 500, a TLS server with a self-signed certificate, and a port nobody
// listens on. Every monitor fails at its first failed check; two rounds run.
//
// Two monitors share relay 1 (the 500 page, once with a password) and two relay 3 (the closed
// port, and the unanswered ping, which fails only when its whole budget of over six seconds has
// run out): each relay is cycled once a round, the second monitor joining the first's cycle.
TEST_F(FaultFixture, HttpTcpAndTlsChecksCycleOnlyWhatFailsOnceARelayAndAMalformedTargetNeverRuns)
{
    const std::string root = m_folder.Root();
    WriteWholeFile(root + "/status.py", kStatusServer);
    const std::string certificate = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.4 -keyout '" +
                                    root + "/key.pem' -out '" + root + "/cert.pem' >/dev/null 2>&1";
    ASSERT_EQ(std::system(certificate.c_str()), 0);
    const std::string peers =
        "echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all && "
        "timeout 300 python3 '" + root + "/status.py' 127.0.0.3 8080 200 >/dev/null 2>&1 & "
        "timeout 300 python3 '" + root + "/status.py' 127.0.0.3 8081 500 >/dev/null 2>&1 & "
        "timeout 300 openssl s_server -quiet -www -accept 127.0.0.4:8443 -cert '" + root + "/cert.pem' -key '" +
        root + "/key.pem' >/dev/null 2>&1 & true";
    WriteWholeFile(SettingsPath(),
                   "<Settings>\n<ComPort>" + std::to_string(faults::kComPort) +
                       "</ComPort>\n<StatusPollIntervalInMinutes>30</StatusPollIntervalInMinutes>\n"
                       "<LogLevel>Debug</LogLevel>\n<EnableMemoryCheck>0</EnableMemoryCheck>\n"
                       "<MaxMemorySizeInBytes>26214400</MaxMemorySizeInBytes>\n<Relays></Relays>\n<NetworkMonitors>" +
                       Monitor("Healthy", "http://127.0.0.3:8080/", 2) +
                       Monitor("Broken", "http://127.0.0.3:8081/status", 1) +
                       Monitor("Secret", "http://admin:s3cret@127.0.0.3:8081/", 1) +
                       Monitor("Closed", "tcp://127.0.0.5:9", 3) +
                       Monitor("Deaf", "127.0.0.3", 3, 1) +
                       Monitor("Untrusted", "https://127.0.0.4:8443/", 4) +
                       Monitor("Typo", "htp://127.0.0.3:8080/", 2) + "</NetworkMonitors>\n</Settings>\n");
    ProgramProcess program(OutputPath(), {}, {}, peers);
    ASSERT_TRUE(WaitUntilPolled()) << Diagnostics();
    // The malformed one is refused at once, the others are first checked a minute after the start.
    const std::string refusal = "Typo is off: its target \"htp://127.0.0.3:8080/\" is refused: htp:// is no check";
    EXPECT_TRUE(faults::WaitFor([&] { return CountLogLinesWith(refusal) == 1; }, 5000)) << Diagnostics();
    const std::string closedFailure = "unable to communicate with tcp://127.0.0.5:9 power cycle on Relay 3";
    const auto roundDone = [&](std::size_t round) {
        return CountLogLinesWith("unable to communicate with http://127.0.0.3:8081/status") == round &&
               CountLogLinesWith("unable to communicate with http://admin:***@127.0.0.3:8081/ ") == round &&
               CountLogLinesWith(closedFailure) == round && CountLogLinesWith("power cycle on Relay 4") == round &&
               CountLogLinesWith("unable to communicate with 127.0.0.3 ") == round;
    };
    ASSERT_TRUE(faults::WaitFor([&] { return roundDone(1); }, 110000)) << Diagnostics();
    EXPECT_EQ(CountLogLinesWith("check of http://127.0.0.3:8081/status failed: HTTP 500"), 1u) << Diagnostics();
    EXPECT_EQ(CountLogLinesWith("check of tcp://127.0.0.5:9 failed: connection refused"), 1u) << Diagnostics();
    EXPECT_EQ(CountLogLinesWith("check of https://127.0.0.4:8443/ failed: TLS: certificate verify failed"), 1u)
        << Diagnostics();
    // The host that drops echo requests fails its ping while its web server answers.
    EXPECT_EQ(CountLogLinesWith("check of 127.0.0.3 failed: no answer within 2 s"), 1u) << Diagnostics();
    EXPECT_EQ(CountLogLinesWith("check of http://127.0.0.3:8080/ failed"), 0u) << Diagnostics();
    // The later of the two on relay 3 joins the earlier's cycle, and uses its only reset.
    EXPECT_EQ(CountLogLinesWith("Relay 3 power cycle for Deaf (127.0.0.3) joined the one asked by Closed "
                                "(tcp://127.0.0.5:9) "),
              1u)
        << Diagnostics();
    EXPECT_EQ(CountLogLinesWith("Network monitor Deaf (127.0.0.3) reached its limit of 1 automatic reset; "
                                "no power cycle until it answers again"),
              1u)
        << Diagnostics();
    EXPECT_EQ(CountLogLinesWith("Relay 1 power cycle for "), 1u) << Diagnostics();
    // One cycle frame per relay for the round (the simulated unit lives two minutes: this
    // round's frames are the ones it sees).
    ASSERT_TRUE(faults::WaitFor(
        [&] {
            const std::vector<std::string> frames = m_sim->ReceivedFrames();
            return CyclesOf(frames, 1) > 0 && CyclesOf(frames, 3) > 0 && CyclesOf(frames, 4) > 0;
        },
        10000))
        << Diagnostics();
    const std::vector<std::string> frames = m_sim->ReceivedFrames();
    EXPECT_EQ(CyclesOf(frames, 1), 1u) << Diagnostics();
    EXPECT_EQ(CyclesOf(frames, 3), 1u) << Diagnostics();
    EXPECT_EQ(CyclesOf(frames, 4), 1u) << Diagnostics();

    ASSERT_TRUE(faults::WaitFor([&] { return roundDone(2); }, 75000)) << Diagnostics();
    EXPECT_EQ(CountLogLinesWith("Relay 1 power cycle for "), 2u) << Diagnostics();
    EXPECT_EQ(CountLogLinesWith("power cycle on Relay 2"), 0u) << Diagnostics();
    // The second round asks relay 3 once more (Deaf used its only reset) and joins on relay 1.
    EXPECT_EQ(CountLogLinesWith("Relay 3 power cycle for "), 1u) << Diagnostics();
    ASSERT_TRUE(StopProgram(program)) << Diagnostics();
    // The password stays in the settings file.
    EXPECT_EQ(ReadWholeFile(LogPath()).find("s3cret"), std::string::npos) << Diagnostics();
}
